import './icon.css';
// Inline icons (drawn in the page; the content policy allows no image but data addresses).
const PATHS = {
  'chevron-down': 'M4 6l4 4 4-4',
  check: 'M3.5 8.5l3 3 6-7',
};

export function Icon({ name }) {
  return (
    <svg class="icon" viewBox="0 0 16 16" aria-hidden="true" focusable="false">
      <path d={PATHS[name]} />
    </svg>
  );
}
