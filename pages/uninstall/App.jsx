import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Button, Heading, Paragraph, StatusPanel, onWindow, post } from '../kit/index.js';
import './uninstall.css';

// States: "confirm" (first), "busy", "removed" (final), "failed".
export function UninstallApp() {
  const [state, setState] = useState('confirm');
  const cancelButton = useRef(null);
  const busy = state === 'busy';
  const removed = state === 'removed';
  const busyNow = useRef(busy);
  busyNow.current = busy;

  // Layout effects: listeners, the first post and focus are in place as soon as the page has
  // rendered, not a frame later.
  useLayoutEffect(() => {
    const stopRemoved = onWindow('removed', () => setState('removed'));
    const stopFailed = onWindow('failed', () => setState('failed'));
    const stopKeys = onWindow('keydown', (event) => {
      if (event.key === 'Escape' && !event.defaultPrevented && !busyNow.current) post('close');
    });
    return () => {
      stopRemoved();
      stopFailed();
      stopKeys();
    };
  }, []);

  useLayoutEffect(() => {
    if (!busy) cancelButton.current?.focus();
  }, [state]);

  const remove = () => {
    setState('busy');
    post('remove');
  };

  return (
    <>
      <Heading>{removed ? 'Torvel was removed' : 'Uninstall Torvel'}</Heading>
      <StatusPanel>
        {state === 'failed' && (
          <Paragraph tone="alert">
            Torvel couldn{'\u2019'}t finish uninstalling. Close Torvel and try again. If it happens again, contact Torvel support.
          </Paragraph>
        )}
        {state === 'confirm' && <Paragraph>Torvel will close and Windows will remove its application files.</Paragraph>}
        {busy && <Paragraph>Closing Torvel and removing application files{'\u2026'}</Paragraph>}
        <Paragraph>
          {removed
            ? 'Your dashboards, settings, recordings and backups were kept.'
            : 'You\u2019ll keep your dashboards, settings, recordings and backups.'}
        </Paragraph>
        <Paragraph>Your subscription and installed integrations won{'\u2019'}t change.</Paragraph>
      </StatusPanel>
      <footer>
        <Button disabled={busy} buttonRef={cancelButton} onClick={() => post('close')}>
          {removed ? 'Close' : 'Cancel'}
        </Button>
        {!removed && (
          <Button variant="danger" disabled={busy} onClick={remove}>
            {state === 'failed' ? 'Try again' : 'Uninstall Torvel'}
          </Button>
        )}
      </footer>
    </>
  );
}
