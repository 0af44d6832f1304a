import { useEffect, useId, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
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

// Where an open list fits in the window: below the trigger when the whole list fits there, else
// above it when it fits there, else on the side with more room, as tall as that room allows (it
// scrolls). `gap` is the space between trigger and list, kept from the window's edge too.
export function placeList({ triggerTop, triggerBottom, viewport, natural, gap }) {
  const below = Math.max(0, viewport - triggerBottom - 2 * gap);
  const above = Math.max(0, triggerTop - 2 * gap);
  if (natural <= below) return { above: false, maxHeight: natural };
  if (natural <= above) return { above: true, maxHeight: natural };
  return above > below ? { above: true, maxHeight: above } : { above: false, maxHeight: below };
}

// The scroll offset that shows the option from `top` to `bottom` (in the list's content, which may
// have fractions of a pixel) in a list scrolled to `scroll` with `height` visible; the first and
// last options take the list's padding with them. Rounded towards the option, as offsets are whole.
export function revealOffset({ top, bottom, scroll, height, first, last, scrollHeight }) {
  const from = first ? 0 : top;
  const to = last ? scrollHeight : bottom;
  if (from < scroll) return Math.floor(from);
  if (to > scroll + height) return Math.ceil(to - height);
  return scroll;
}

// A drop-down choice field: a button that opens a custom list box. Focus stays on the button
// while the list is open (the active option is announced through aria-activedescendant), and
// every key the list acts on is marked handled, so a page-level Escape does not also close the page.
// The open list stays inside the window, and the option the keys move to is scrolled into view.
export function ChoiceField({ label, value, options, disabled = false, onChange }) {
  const ordered = useMemo(() => orderOptions(options), [options]);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const id = useId();
  const root = useRef(null);
  const trigger = useRef(null);
  const list = useRef(null);
  const [place, setPlace] = useState(null);
  // Set when the active option must be brought into view (opening, keys); a pointer moving over the
  // list changes the active option without scrolling under it.
  const reveal = useRef(false);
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

  // Placed on opening and whenever the window changes size. The first measure sees the list as the
  // sheet lays it out (below, at its full height): its gap from the trigger and its height limit.
  const sheet = useRef(null);
  useLayoutEffect(() => {
    if (!open) {
      sheet.current = null;
      setPlace(null);
      return undefined;
    }
    const measure = () => {
      const element = list.current;
      if (!trigger.current || !element) return;
      const box = trigger.current.getBoundingClientRect();
      const style = getComputedStyle(element);
      if (!sheet.current) {
        sheet.current = { gap: element.getBoundingClientRect().top - box.bottom, cap: parseFloat(style.maxHeight) };
      }
      const { gap, cap } = sheet.current;
      const content = element.scrollHeight + parseFloat(style.borderTopWidth) + parseFloat(style.borderBottomWidth);
      const next = placeList({
        triggerTop: box.top,
        triggerBottom: box.bottom,
        viewport: document.documentElement.clientHeight,
        natural: Number.isFinite(cap) ? Math.min(content, cap) : content,
        gap,
      });
      setPlace((p) => (p && p.above === next.above && p.maxHeight === next.maxHeight ? p : next));
    };
    measure();
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  }, [open, ordered.length]);

  useLayoutEffect(() => {
    const element = list.current;
    // Once placed: the list's height is final then.
    if (!open || !place || !element || !reveal.current) return;
    const option = element.children[active];
    if (!option) return;
    reveal.current = false;
    const box = option.getBoundingClientRect();
    const top = box.top - (element.getBoundingClientRect().top + element.clientTop) + element.scrollTop;
    element.scrollTop = revealOffset({
      top,
      bottom: top + box.height,
      scroll: element.scrollTop,
      height: element.clientHeight,
      first: active === 0,
      last: active === ordered.length - 1,
      scrollHeight: element.scrollHeight,
    });
  }, [open, active, place]);

  const move = (next) => {
    reveal.current = true;
    setActive(next);
  };
  const show = () => {
    move(selectedIndex);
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
    } else if (key === 'ArrowDown') move(Math.min(ordered.length - 1, active + 1));
    else if (key === 'ArrowUp') move(Math.max(0, active - 1));
    else if (key === 'Home') move(0);
    else if (key === 'End') move(ordered.length - 1);
    else if (key === 'Enter' || key === ' ') choose(active);
    else if (key === 'Escape') setOpen(false);
    else if (key === 'Tab') {
      setOpen(false);
      handled = false;  // focus moves on as usual
    } else if (key.length === 1 && /\S/.test(key)) {
      const from = active + 1;
      const rotated = [...ordered.slice(from), ...ordered.slice(0, from)];
      const hit = rotated.find((o) => collator.compare(o.label.slice(0, 1), key) === 0);
      if (hit) move(ordered.indexOf(hit));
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
          ref={trigger}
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
          <ul
            ref={list}
            class="choice-list"
            role="listbox"
            id={listId}
            aria-labelledby={labelId}
            data-placement={place?.above ? 'above' : 'below'}
            style={place ? { maxHeight: `${place.maxHeight}px` } : undefined}
          >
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
