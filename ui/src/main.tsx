import "./lib/scriptStart";
import { render } from "preact";
import { App } from "./App";
import { drawOncePerFrame } from "./lib/frameRendering";
// The one style sheet: the build links it from the entry page as a file of its own.
import "./styles/app.css";

// The first render's end on the page's performance timeline (its start is marked by the first
// import), so that the script's own work before the first paint can be measured from outside.
drawOncePerFrame();
render(<App />, document.getElementById("root")!);
performance.mark("quillfern:rendered");
