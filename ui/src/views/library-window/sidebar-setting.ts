// The sidebar's collapsed flag is the only thing the page keeps across starts; all windows share it.
const kKey = "vellumark-sidebar";

export function readSidebarCollapsed(): boolean {
  return window.localStorage.getItem(kKey) === "collapsed";
}

export function writeSidebarCollapsed(collapsed: boolean): void {
  window.localStorage.setItem(kKey, collapsed ? "collapsed" : "expanded");
}
