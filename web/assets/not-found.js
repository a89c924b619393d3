// The page for an address no route takes: a not-found message and the way back.
import { notFoundPage } from './view.js';

export async function render() {
  return notFoundPage();
}
