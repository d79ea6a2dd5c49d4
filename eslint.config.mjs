// The linter's rules for the page, the scripts and the tests (scripts/check-format runs it).
import fs from 'node:fs';
import path from 'node:path';
import js from '@eslint/js';
import globals from 'globals';
import { PAGE_DIR, pageSourceLists } from './scripts/assemble-page.mjs';

// The page's files share one script in the served document, so every top-level name of
// one file is a global of all the others.
const TOP_LEVEL_NAME = /^(?:export )?(?:async )?(?:function\*?|const|let|class)\s+([A-Za-z_$][\w$]*)/gm;
const pageScripts = pageSourceLists().find(({ tag }) => tag === 'script').files;
const pageNames = new Set(
  pageScripts.flatMap((file) =>
    [...fs.readFileSync(path.join(PAGE_DIR, file), 'utf8').matchAll(TOP_LEVEL_NAME)].map(([, name]) => name),
  ),
);

// A local name that is also a top-level name of the page hides that global from the
// code around it; within one file no-shadow says so, this says it across files.
const noShadowOfPageNames = {
  meta: { type: 'problem', schema: [], messages: { shadow: "'{{name}}' hides the page's global of that name." } },
  create(context) {
    return {
      'Program:exit'(node) {
        const visit = (scope) => {
          if (!['module', 'global', 'class'].includes(scope.type)) {
            for (const variable of scope.variables) {
              if (pageNames.has(variable.name) && variable.defs.length) {
                context.report({ node: variable.defs[0].name, messageId: 'shadow', data: { name: variable.name } });
              }
            }
          }
          scope.childScopes.forEach(visit);
        };
        visit(context.sourceCode.getScope(node));
      },
    };
  },
};

const sharedRules = {
  'no-unused-vars': [
    'error',
    { args: 'after-used', caughtErrors: 'none', ignoreRestSiblings: true, varsIgnorePattern: '^_' },
  ],
  'no-shadow': 'error',
};

export default [
  { ignores: ['build/**', 'node_modules/**', 'screenshots/**', 'tests/host/fixtures/**'] },
  js.configs.recommended,
  {
    files: ['page/scripts/**/*.js'],
    languageOptions: { sourceType: 'module', globals: { ...globals.browser, jspdf: 'readonly' } },
    plugins: { page: { rules: { 'no-shadow-of-page-names': noShadowOfPageNames } } },
    rules: { ...sharedRules, 'page/no-shadow-of-page-names': 'error' },
  },
  {
    // Injected by the host before the page, or left from the demo: plain scripts.
    files: ['host/src/scripts/**/*.js', 'src/**/*.js'],
    languageOptions: { sourceType: 'script', globals: globals.browser },
    rules: { ...sharedRules, 'no-implicit-globals': 'error' },
  },
  {
    // Node's scripts and tests. The page tests' functions run in the page, where its
    // globals are at hand, and take their arguments under the names the test gives them.
    files: ['**/*.mjs'],
    languageOptions: {
      sourceType: 'module',
      globals: {
        ...globals.node,
        ...globals.browser,
        ...Object.fromEntries([...pageNames].map((name) => [name, 'writable'])),
      },
    },
    rules: { ...sharedRules, 'no-shadow': 'off' },
  },
];
