import { render } from 'preact';
import { SetupApp } from './App.jsx';

const dialog = document.getElementById('dialog');
if (dialog) render(<SetupApp config={window.torvelSetup} />, dialog);
