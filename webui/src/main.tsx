// Page entry: mounts the root component once into the element "root".
import { createRoot } from "react-dom/client";
import { App } from "./frame/app";
import { compositesOnProcessor } from "./platform/shell";
import "./styles/app.css";
import "./styles/editor.css";
import "./styles/export.css";
import "./styles/timeline.css";

// The styles that leave out what costs a frame on the processor (app.css) key on this.
document.documentElement.classList.toggle("composited-on-processor", compositesOnProcessor());
const root = document.getElementById("root");
if (root) createRoot(root).render(<App />);
