export * as commands from "./commands";
export * from "./platform";
export * from "./types";
export { failureText } from "./failure-text";
