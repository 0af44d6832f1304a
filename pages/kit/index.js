// The component kit shared by both pages.
export { Button } from './Button.jsx';
export { ChoiceField, orderOptions } from './ChoiceField.jsx';
export { Icon } from './Icon.jsx';
export { Heading, Lead, Paragraph, StatusPanel } from './Text.jsx';
export { ToggleRow } from './ToggleRow.jsx';
export { onWindow, post } from "./bridge.js";
