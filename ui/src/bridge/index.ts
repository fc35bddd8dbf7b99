export { emit, emitTo, invoke, listen, unlisten, windowLabel } from "./bridge";
export type { PlatformBridge } from "./bridge";
