import { render } from 'preact';
import { UninstallApp } from './App.jsx';

const dialog = document.getElementById('dialog');
if (dialog) render(<UninstallApp />, dialog);
