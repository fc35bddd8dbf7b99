// The identity platform for the end-to-end sign-in tests: a real OAuth 2.0 / OpenID Connect
// server (oauth2-mock-server) on 127.0.0.1 at a port the system picks, serving the platform's
// paths under the authority "http://127.0.0.1:{port}/tenant". It checks PKCE: a code redeemed
// with a verifier that does not match its challenge is refused.
//
//   node server.mjs --oid OID [--mode ok|refuse|token-error]
//
// Prints {"port":N} on one line once it listens; stops on SIGTERM or when its input closes.
//   ok           signs the user in; the tokens carry tid, oid, email and name
//   refuse       the user declines: the browser goes back with error=access_denied
//   token-error  the token endpoint answers 400 with a JSON error
import { parseArgs } from "node:util";
import { OAuth2Server } from "oauth2-mock-server";

const { values } = parseArgs({
  options: {
    oid: { type: "string" },
    mode: { type: "string", default: "ok" },
  },
});
if (!values.oid || !["ok", "refuse", "token-error"].includes(values.mode)) {
  console.error("usage: node server.mjs --oid OID [--mode ok|refuse|token-error]");
  process.exit(2);
}

const kTenant = "e2e-tenant";

const server = new OAuth2Server(undefined, undefined, {
  endpoints: {
    authorize: "/tenant/oauth2/v2.0/authorize",
    token: "/tenant/oauth2/v2.0/token",
  },
});
await server.issuer.keys.generate("RS256");

server.service.on("beforeTokenSigning", (token) => {
  Object.assign(token.payload, {
    tid: kTenant,
    oid: values.oid,
    email: `${values.oid}@example.com`,
    name: "End To End",
  });
});

if (values.mode === "refuse") {
  server.service.on("beforeAuthorizeRedirect", (redirect) => {
    redirect.url.searchParams.delete("code");
    redirect.url.searchParams.set("error", "access_denied");
    redirect.url.searchParams.set("error_description", "The user declined.");
  });
}

if (values.mode === "token-error") {
  server.service.on("beforeResponse", (response) => {
    response.statusCode = 400;
    response.body = { error: "invalid_grant", error_description: "The code has expired." };
  });
}

await server.start(0, "127.0.0.1");
process.stdout.write(JSON.stringify({ port: server.address().port }) + "\n");

const stop = async () => {
  await server.stop();
  process.exit(0);
};
process.on("SIGTERM", stop);
process.stdin.on("end", stop);
process.stdin.resume();
