// Stands in for the web interface in builds made without it: shows the version the host reports.
const root = document.getElementById('root');
window.__QUILLFERN__?.invoke('plugin:app|version').then((v) => {
  root.textContent = `Quillfern Agent ${v}: this build does not include its web interface.`;
});
