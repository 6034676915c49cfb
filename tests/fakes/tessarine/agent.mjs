// A stand-in for the agent program `tessarine` as the desktop reaches it.
//
//   node agent.mjs [--port N] [--host 127.0.0.1]   its web interface and
//                                                  websocket (see web.mjs)
//   node agent.mjs [--config FILE] acp             its ACP mode: the chat's
//                                                  agent on standard input and
//                                                  output (see ../acp/agent.mjs)
//
// In the VM the desktop's chat runs `tessarine --config … acp` through ssh;
// the stand-in VM's ssh server (tests/support/vm-sshd.sh) puts this script
// there under that name.
if (process.argv.slice(2).includes('acp')) await import('../acp/agent.mjs');
else await import('./web.mjs');
