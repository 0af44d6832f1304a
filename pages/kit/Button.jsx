import './tokens.css';
import './button.css';

// variant: "primary", "secondary" or "danger"; buttonRef receives the element (for focus rules).
export function Button({ variant = 'secondary', disabled = false, onClick, buttonRef, children }) {
  return (
    <button type="button" class={`btn btn-${variant}`} disabled={disabled} onClick={onClick} ref={buttonRef}>
      {children}
    </button>
  );
}
