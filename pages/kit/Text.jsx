// Text styles of the kit; their look comes from the base sheet.
export function Heading({ children }) {
  return <h1>{children}</h1>;
}

// The bold first line of a panel.
export function Lead({ children }) {
  return <strong>{children}</strong>;
}

export function Paragraph({ tone, children }) {
  const cls = tone === 'alert' ? 'alert' : tone === 'note' ? 'note' : undefined;
  return (
    <p class={cls} role={tone === 'alert' ? 'alert' : undefined}>
      {children}
    </p>
  );
}

// A panel announced politely to screen readers.
export function StatusPanel({ children }) {
  return (
    <section role="status" aria-live="polite">
      {children}
    </section>
  );
}
