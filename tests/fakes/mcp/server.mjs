#!/usr/bin/env node
// A stdio tool server built on the MCP SDK, the peer that agents' tool
// servers are built on: it answers the handshake and lists its tools.
//
//   node server.mjs [count]    offers `count` tools (default 2): tool-1, tool-2, ...
//
// FAKE_MCP_TOOLS, when set, gives the count instead of the argument.
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const count = Number.parseInt(process.env.FAKE_MCP_TOOLS ?? process.argv[2] ?? "2", 10);
const tools = Array.from({ length: count }, (_, i) => ({
  name: `tool-${i + 1}`,
  description: `Stand-in tool number ${i + 1}.`,
  inputSchema: { type: "object", properties: {} },
}));

const server = new Server({ name: "fake-mcp", version: "0.0.1" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
server.setRequestHandler(CallToolRequestSchema, async (request) => ({
  content: [{ type: "text", text: `called ${request.params.name}` }],
}));
await server.connect(new StdioServerTransport());
