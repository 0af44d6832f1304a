import { useEffect, useId, useMemo, useRef, useState } from 'preact/hooks';
import './tokens.css';
import './choice.css';
import { Icon } from './Icon.jsx';

const collator = new Intl.Collator('en', { numeric: true, sensitivity: 'base' });

// Pinned options first in their own order, then the rest by label.
export function orderOptions(options) {
  const pinned = options.filter((o) => o.pinned);
  const rest = options.filter((o) => !o.pinned).sort((a, b) => collator.compare(a.label, b.label));
  return [...pinned, ...rest];
}

// A drop-down choice field: a button that opens a custom list box. Focus stays on the button
// while the list is open (the active option is announced through aria-activedescendant), and
// every key the list acts on is marked handled, so a page-level Escape does not also close the page.
export function ChoiceField({ label, value, options, disabled = false, onChange }) {
  const ordered = useMemo(() => orderOptions(options), [options]);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const id = useId();
  const root = useRef(null);
  const selectedIndex = Math.max(0, ordered.findIndex((o) => o.value === value));
  const selected = ordered[selectedIndex];

  useEffect(() => {
    if (disabled && open) setOpen(false);
  }, [disabled, open]);

  useEffect(() => {
    if (!open) return undefined;
    const away = (event) => {
      if (root.current && !root.current.contains(event.target)) setOpen(false);
    };
    document.addEventListener('mousedown', away);
    return () => document.removeEventListener('mousedown', away);
  }, [open]);

  const show = () => {
    setActive(selectedIndex);
    setOpen(true);
  };
  const choose = (index) => {
    setOpen(false);
    const option = ordered[index];
    if (option && option.value !== value) onChange(option.value);
  };

  const onKeyDown = (event) => {
    if (disabled || ordered.length === 0) return;
    const key = event.key;
    let handled = true;
    if (!open) {
      if (key === 'ArrowDown' || key === 'ArrowUp' || key === 'Enter' || key === ' ') show();
      else if (key === 'Home') choose(0);
      else if (key === 'End') choose(ordered.length - 1);
      else handled = false;
    } else if (key === 'ArrowDown') setActive((i) => Math.min(ordered.length - 1, i + 1));
    else if (key === 'ArrowUp') setActive((i) => Math.max(0, i - 1));
    else if (key === 'Home') setActive(0);
    else if (key === 'End') setActive(ordered.length - 1);
    else if (key === 'Enter' || key === ' ') choose(active);
    else if (key === 'Escape') setOpen(false);
    else if (key === 'Tab') {
      setOpen(false);
      handled = false;  // focus moves on as usual
    } else if (key.length === 1 && /\S/.test(key)) {
      const from = active + 1;
      const rotated = [...ordered.slice(from), ...ordered.slice(0, from)];
      const hit = rotated.find((o) => collator.compare(o.label.slice(0, 1), key) === 0);
      if (hit) setActive(ordered.indexOf(hit));
    } else handled = false;
    if (handled) {
      event.preventDefault();
      event.stopPropagation();
    }
  };

  const listId = `${id}-list`;
  const labelId = `${id}-label`;
  return (
    <div class="choice-field field" ref={root}>
      <span class="choice-label" id={labelId}>
        {label}
      </span>
      <div class="choice">
        <button
          type="button"
          class="choice-trigger"
          role="combobox"
          aria-haspopup="listbox"
          aria-expanded={open ? 'true' : 'false'}
          aria-controls={listId}
          aria-labelledby={labelId}
          aria-activedescendant={open ? `${id}-option-${active}` : undefined}
          disabled={disabled}
          onClick={() => (open ? setOpen(false) : show())}
          onKeyDown={onKeyDown}
        >
          <span>{selected ? selected.label : ''}</span>
          <Icon name="chevron-down" />
        </button>
        {open && (
          <ul class="choice-list" role="listbox" id={listId} aria-labelledby={labelId}>
            {ordered.map((option, index) => (
              <li
                key={option.value}
                id={`${id}-option-${index}`}
                class="choice-option"
                role="option"
                aria-selected={index === selectedIndex ? 'true' : 'false'}
                data-active={index === active ? 'true' : 'false'}
                onMouseDown={(event) => event.preventDefault()}
                onMouseEnter={() => setActive(index)}
                onClick={() => choose(index)}
              >
                <Icon name="check" />
                <span>{option.label}</span>
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}
