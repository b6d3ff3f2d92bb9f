import { render } from "preact";
import { App } from "./App";
// The one style sheet: the build links it from the entry page as a file of its own.
import "./styles/app.css";

render(<App />, document.getElementById("root")!);
