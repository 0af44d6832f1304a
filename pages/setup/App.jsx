import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Button, ChoiceField, Heading, Lead, Paragraph, StatusPanel, ToggleRow, onWindow, post } from '../kit/index.js';
import './setup.css';

const STATUSES = ['idle', 'offer', 'failed', 'done', 'working'];

export const INTEGRATIONS = [
  ['simhub', 'SimHub connector'],
  ['obs', 'OBS plugin'],
  ['streamDeck', 'Stream Deck plugin'],
  ['openDeck', 'OpenDeck plugin'],
  ['loupedeck', 'Loupedeck plugin'],
];

const DEFAULT_DRIVE_LABEL = 'Windows user profile (default)';

export function isProgressDetail(event) {
  const detail = event instanceof CustomEvent ? event.detail : null;
  return detail !== null && typeof detail === 'object' && typeof detail.message === 'string' && STATUSES.includes(detail.status);
}

function mainActionDetail(check, status) {
  if (!check) return 'Preparing installation files\u2026';
  return status === 'offer' ? 'Downloading Setup\u2026' : 'Checking for updates\u2026';
}

function statusLine(progress, update) {
  if (progress.status === 'failed') return 'Setup couldn\u2019t finish';
  if (progress.status === 'done') return 'Setup complete';
  if (progress.status === 'working') return 'Please wait';
  return update ? 'Ready to update' : 'Ready to install';
}

function primaryLabel(progress, check, title) {
  if (progress.status === 'failed') return 'Try again';
  if (progress.status === 'offer') return 'Download update';
  return check ? 'Check for updates' : title;
}

export function SetupApp({ config }) {
  const { browse, check, choices, drives, legacy, uninstall, update, version } = config;
  const [folder, setFolder] = useState(config.folder);
  const [drive, setDrive] = useState('');
  const [edited, setEdited] = useState(null);
  const [progress, setProgress] = useState(
    check ? { status: 'working', detail: 'Checking for updates\u2026', uninstall } : { status: 'idle', detail: '', uninstall },
  );
  const closeButton = useRef(null);
  const primaryButton = useRef(null);
  const working = progress.status === 'working';
  const done = progress.status === 'done';
  const workingNow = useRef(working);
  workingNow.current = working;
  const shown = edited ?? choices;
  const title = update ? 'Update Torvel' : 'Install Torvel';

  // Layout effects: listeners, the first post and focus are in place as soon as the page has
  // rendered, not a frame later.
  useLayoutEffect(() => {
    const stopProgress = onWindow('setup-progress', (event) => {
      if (!isProgressDetail(event)) return;
      const { status, message } = event.detail;
      setProgress({ status, detail: message, uninstall: event.detail.uninstall === true });
    });
    const stopFolder = onWindow('setup-folder', (event) => {
      if (!(event instanceof CustomEvent) || typeof event.detail !== 'string') return;
      setFolder(event.detail);
      setProgress((p) => ({ ...p, detail: '' }));
    });
    const stopKeys = onWindow('keydown', (event) => {
      if (event.key === 'Escape' && !event.defaultPrevented && !workingNow.current) post('close');
    });
    if (check) post('check');
    return () => {
      stopProgress();
      stopFolder();
      stopKeys();
    };
  }, []);

  useLayoutEffect(() => {
    if (done) closeButton.current?.focus();
    else if (!working) primaryButton.current?.focus();
  }, [progress.status]);

  const mainAction = () => {
    setProgress((p) => ({ ...p, status: 'working', detail: mainActionDetail(check, p.status) }));
    post(check ? 'check' : JSON.stringify({ drive, integrations: edited }));
  };

  const flip = (key) => setEdited({ ...shown, [key]: !shown[key] });

  const driveOptions = Array.isArray(drives)
    ? [
        { value: '', label: DEFAULT_DRIVE_LABEL, pinned: true },
        ...drives.map((letter) => ({ value: letter, label: `${letter}:\\Programs\\QEL Torvel` })),
      ]
    : null;

  return (
    <>
      <Heading>{title}</Heading>
      <StatusPanel>
        <Lead>{statusLine(progress, update)}</Lead>
        <Paragraph>
          {progress.detail !== ''
            ? progress.detail
            : update
              ? 'Your dashboards and settings will be kept. Torvel will restart.'
              : 'Setup will download the files Torvel needs and open the app.'}
        </Paragraph>
        {!update && !done && (
          <Paragraph>For overlays, Setup backs up your iRacing display settings and switches iRacing to borderless windowed mode.</Paragraph>
        )}
        {working && <div class="progress" role="progressbar" aria-label="Setup in progress" />}
        {legacy && !done && <Paragraph>Windows will ask for approval to move your previous SimHub setup.</Paragraph>}
      </StatusPanel>
      {folder && !check && !done && (
        <div class="folder">
          <span>
            SimHub installation folder
            <br />
            {folder}
          </span>
          {browse && (
            <Button disabled={working} onClick={() => post('browse')}>
              Choose folder{'\u2026'}
            </Button>
          )}
        </div>
      )}
      {driveOptions && !done && (
        <ChoiceField label="Install drive" value={drive} options={driveOptions} disabled={working} onChange={setDrive} />
      )}
      {update && !check && !done && (
        <section>
          <Lead>Update integrations with Torvel</Lead>
          {shown != null &&
            INTEGRATIONS.map(([key, label]) => (
              <ToggleRow key={key} label={label} pressed={shown[key] === true} disabled={working} onToggle={() => flip(key)} />
            ))}
          <Paragraph tone="note">
            {shown != null
              ? 'SimHub may restart or ask for Windows approval. Close OBS to update its plugin. Other apps may ask you to confirm.'
              : 'Open Software updates in Torvel to restore your integration choices.'}
          </Paragraph>
        </section>
      )}
      <footer>
        <span>v{version}</span>
        {progress.status === 'failed' && <Button onClick={() => post('logs')}>View logs</Button>}
        {progress.status === 'failed' && progress.uninstall && <Button onClick={() => post('uninstall')}>Uninstall{'\u2026'}</Button>}
        <Button disabled={working} buttonRef={closeButton} onClick={() => post('close')}>
          Close
        </Button>
        {!done && (
          <Button variant="primary" disabled={working} buttonRef={primaryButton} onClick={mainAction}>
            {primaryLabel(progress, check, title)}
          </Button>
        )}
      </footer>
    </>
  );
}
