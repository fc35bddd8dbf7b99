import { render, screen } from "@testing-library/react";
import { StrictMode } from "react";
import { AppRoot } from "../app/app-root";

/** Starts the page as the program's window would: at an address, inside React's strict mode. */
export function renderPage(address = "/") {
  window.history.replaceState(null, "", address);
  return render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
}

/** Lets every answer already given reach the page: a few turns of the event loop. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}

export { screen };
