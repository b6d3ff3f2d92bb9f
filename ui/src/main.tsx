import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { invoke } from './host';
// The one style sheet: the build links it from the entry page as a file of its own.
import './styles/app.css';

// A plain placeholder until the interface's shell is mounted here: it shows the version the host
// reports and whether the core answers its first command.
function Placeholder() {
  const [version, setVersion] = useState<string | null>(null);
  const [core, setCore] = useState('checking');
  useEffect(() => {
    invoke<string>('plugin:app|version').then(setVersion, (e) => console.error('Failed to read the version:', e));
    invoke('get_settings').then(
      () => setCore('answering'),
      (e) => setCore(String(e)),
    );
  }, []);
  return (
    <main>
      <h1>Quillfern Agent{version ? ` ${version}` : ''}</h1>
      <p>The interface is not part of this build yet.</p>
      <p>Core: {core}</p>
    </main>
  );
}

render(<Placeholder />, document.getElementById('root')!);
