// Starts vuv-dap for each debug session of type "vuv", from the path in the settings.
'use strict';
const vscode = require('vscode');

function activate(context) {
  context.subscriptions.push(
    vscode.debug.registerDebugAdapterDescriptorFactory('vuv', {
      createDebugAdapterDescriptor() {
        const path = vscode.workspace.getConfiguration('vuv').get('dapPath') || 'vuv-dap';
        return new vscode.DebugAdapterExecutable(path, ['--stdio']);
      },
    }),
  );
}

function deactivate() {}

module.exports = { activate, deactivate };
