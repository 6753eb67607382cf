import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import App from "./App";
import { failureKind, invoke, listen } from "./host";
import "./index.css";

// The browser tests drive the page's own bridge through this handle; only the test host's page asks
// for it, the product's page has no such marker.
if (document.querySelector('meta[name="astel-test-handle"]'))
  Object.defineProperty(window, "__astelBridge", { value: Object.freeze({ invoke, listen, failureKind }) });

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
