import './tokens.css';
import './toggle.css';

// One labelled on/off row; the whole row is the button, so its label is its accessible name.
export function ToggleRow({ label, pressed, disabled = false, onToggle }) {
  return (
    <button type="button" class="toggle-row" aria-pressed={pressed ? 'true' : 'false'} disabled={disabled} onClick={onToggle}>
      <span>{label}</span>
      <span class="toggle-switch" aria-hidden="true" />
    </button>
  );
}
