import adapter from '@sveltejs/adapter-static';

/** @type {import('@sveltejs/kit').Config} */
export default {
  kit: {
    // One prerendered shell; everything is drawn in the web view.
    adapter: adapter({ pages: 'build', assets: 'build', strict: true }),
  },
};
