// Page entry: mounts the root component once into the element "root".
import { createRoot } from "react-dom/client";
import { App } from "./frame/app";
import "./styles/app.css";
import "./styles/editor.css";
import "./styles/export.css";
import "./styles/timeline.css";

const root = document.getElementById("root");
if (root) createRoot(root).render(<App />);
