// Imported first by the entry module, so that this mark precedes every other module's own code:
// the page's script work before its first paint is measured from here.
performance.mark("quillfern:script-start");
