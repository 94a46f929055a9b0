// The declarations for `import`: the same as for `require` (index.mjs re-exports the one
// module), by name.
export * from './index.js';
