// A local model server that lists models: GET <base>/models answers what the
// test set, with the status it set; every request is recorded.

import http from "node:http";

export class ModelServer {
  static async start() {
    const server = new ModelServer();
    await new Promise((resolve) => server.server.listen(0, "127.0.0.1", resolve));
    return server;
  }

  constructor() {
    this.status = 200;
    this.listing = { data: [] };
    this.requests = [];
    this.server = http.createServer((request, response) => {
      this.requests.push({ method: request.method, url: request.url, headers: request.headers });
      request.resume();
      if (request.method === "GET" && request.url === "/v1/models") {
        response.writeHead(this.status, { "content-type": "application/json" });
        response.end(JSON.stringify(this.listing));
      } else {
        response.writeHead(404);
        response.end();
      }
    });
  }

  get baseUrl() {
    return `http://127.0.0.1:${this.server.address().port}/v1`;
  }

  answer(listing, status = 200) {
    this.listing = listing;
    this.status = status;
  }

  close() {
    this.server.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(resolve));
  }
}
