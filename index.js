'use strict';
// Loads the built addons from build/Release (or from VISTREL_BUILD_DIR).
const path = require('path');

const dir = process.env.VISTREL_BUILD_DIR
  ? path.resolve(process.env.VISTREL_BUILD_DIR)
  : path.join(__dirname, 'build', 'Release');

module.exports = {
  get vistrel() { return require(path.join(dir, 'vistrel.node')); },
  get brontal() { return require(path.join(dir, 'brontal.node')); },
  get macosSim() { return require(path.join(dir, 'macos_sim.node')); },
  buildDir: dir,
};
