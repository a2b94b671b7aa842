// The page is a static shell: it is built once and drawn entirely in the web view.
export const prerender = true;
export const ssr = false;
