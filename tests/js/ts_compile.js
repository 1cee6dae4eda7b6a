'use strict';
// The TypeScript compiler as a strict application meets the package: a folder where `tulvfs` is
// an installed package (this checkout) beside @types/node.
const nodeFs = require('node:fs');
const path = require('node:path');
const ts = require('typescript');
const { root } = require('./child.js');

// Installs this checkout as `tulvfs` (and @types/node) into `dir`.
function installInto(dir) {
  const modules = path.join(dir, 'node_modules');
  nodeFs.mkdirSync(path.join(modules, '@types'), { recursive: true });
  nodeFs.symlinkSync(root, path.join(modules, 'tulvfs'), 'dir');
  nodeFs.symlinkSync(path.join(root, 'node_modules', '@types', 'node'),
                     path.join(modules, '@types', 'node'), 'dir');
}

// Compiles `sources` (a file or files in such a folder) as one program under strict settings,
// JavaScript files checked as TypeScript ones; resolves to the diagnostics as {file, line, text}.
function compileStrict(sources, outDir) {
  const program = ts.createProgram([sources].flat(), {
    strict: true,
    allowJs: true,
    checkJs: true,
    module: ts.ModuleKind.NodeNext,
    moduleResolution: ts.ModuleResolutionKind.NodeNext,
    target: ts.ScriptTarget.ES2022,
    types: ['node'],
    skipLibCheck: false,
    outDir,
  });
  const emitted = program.emit();
  return ts.getPreEmitDiagnostics(program).concat(emitted.diagnostics).map((d) => {
    const where = d.file ? d.file.getLineAndCharacterOfPosition(d.start) : null;
    return {
      file: d.file ? path.basename(d.file.fileName) : null,
      line: where ? where.line + 1 : null,
      text: ts.flattenDiagnosticMessageText(d.messageText, '\n'),
    };
  });
}

module.exports = { installInto, compileStrict };
