// The forecourt road of the README, driven by a client generated from the served API description
// (openapi-typescript types, openapi-fetch calls), with the README's own request bodies.
//
//   node forecourt.js road BASE USER PASSWORD IMEI      up to the NFC-e's request; prints NUMORC=<n>
//   node forecourt.js print BASE USER PASSWORD NUMORC   the authorised document's status, XML and receipt page
//
// Every answer is printed as a line "ANSWER <json>" ({method, path, status, body, type}, path as in the
// description) so the caller can check it against the description's schemas. Any surprise ends the
// program with status 1.
import createClient, { type Middleware } from "openapi-fetch";
import type { paths } from "./api";

declare const process: { argv: string[]; exit(code: number): never };

const [phase, base, user, password, arg] = process.argv.slice(2);

function fail(what: string): never {
  console.error("FAIL " + what);
  process.exit(1);
}
function expect(ok: boolean, what: string): void {
  if (!ok) fail(what);
}

const recorder: Middleware = {
  async onResponse({ request, response, schemaPath }) {
    const body = await response.clone().text();
    const type = response.headers.get("content-type") ?? "";
    console.log("ANSWER " + JSON.stringify({ method: request.method, path: schemaPath, status: response.status, body, type }));
    return undefined;
  },
};

const api = createClient<paths>({
  baseUrl: base,
  headers: { Authorization: "Basic " + btoa(user + ":" + password) },
});
api.use(recorder);

async function road(imei: string): Promise<void> {
  const board = await api.GET("/api/posto/abastecidas/{pFiltro}/{pQtdRec}/{pIMEI}", {
    params: { path: { pFiltro: "", pQtdRec: 10, pIMEI: imei } },
  });
  expect(board.response.status === 200 && Array.isArray(board.data), "the board");
  const fills = (board.data ?? []).map((f) => f.numaba);
  expect(fills.includes(1012) && fills.includes(1011), `fills 1012 and 1011 on the board: ${fills}`);

  for (const numaba of [1012, 1011]) {
    const sel = await api.GET("/api/posto/selecionarabastecida/{pNumAba}/{pIMEI}", {
      params: { path: { pNumAba: numaba, pIMEI: imei } },
    });
    // An empty answer is success; a message says why not.
    expect(sel.response.status === 200 && sel.data === undefined, `selecting ${numaba}: ${JSON.stringify(sel.data)}`);
  }
  const total = await api.GET("/api/posto/totalabastecidasselecionada/{pIMEI}", { params: { path: { pIMEI: imei } } });
  const totvenda: string | undefined = total.data?.totvenda;
  expect(totvenda !== undefined && totvenda !== "0", `the selection's total: ${JSON.stringify(total.data)}`);

  const id = await api.GET("/api/gerarid/{pTipo}", { params: { path: { pTipo: "NUMORC" } } });
  const N: number | undefined = id.data;
  if (typeof N !== "number" || N <= 0) fail(`the sale number: ${JSON.stringify(id.data)}`);

  const opened = await api.POST("/api/cupom/abrir", {
    body: {
      numorc: N, nivel: "1", codecf: "001", codusuinc: 2, codcli: "999999", nomcli: "CONSUMIDOR FINAL", condicoes: "V",
      Itens: [
        { numaba: 1012, codgru: "0001", codpro: "000001", nompro: "GASOLINA COMUM", codbom: "B01",
          codbompaf: "01", codbicpaf: "01", codtan: "T01", qtdbai: 48.44, leiini: 100600, leifin: 100648.44 },
        { numaba: 1011, codgru: "0001", codpro: "000003", nompro: "OLEO DIESEL S10", codbom: "B04",
          codbompaf: "02", codbicpaf: "02", codtan: "T03", qtdbai: 45.07, leiini: 100550, leifin: 100595.07 },
      ],
    },
  });
  expect(opened.data?.mensagem === "SUCESSO", `opening the coupon: ${JSON.stringify(opened.data)}`);

  const open = await api.GET("/api/cupom/recuperar/{pCodUsu}/{pIMEI}", {
    params: { path: { pCodUsu: 2, pIMEI: imei } },
  });
  const coupon = open.data;
  expect(coupon != null && coupon.numorc === N && coupon.Itens.length === 2, `the open coupon: ${JSON.stringify(coupon)}`);

  const closed = await api.GET("/api/cupom/fechar/{pNumCtr}", { params: { path: { pNumCtr: N } } });
  expect(closed.response.status === 200 && closed.data === undefined, `closing: ${JSON.stringify(closed.data)}`);

  const tef = await api.POST("/api/cupom/registrartef", {
    body: {
      numorc: N, nomrede: "VISA CREDITO", tipcredeb: "C", numparc: 3, valtransacao: 100, numaut: "123456789", numecf: "1",
      numcai: 1, codusu: 2, datmov: "2026-12-15T00:00:00.000Z", imei,
    },
  });
  expect(tef.data?.mensagem === "SUCESSO", `the card payment: ${JSON.stringify(tef.data)}`);

  const before = await api.GET("/api/consultar/nfce/{pNumOrc}", { params: { path: { pNumOrc: N } } });
  expect(before.data?.status === "X" && before.data.numctr === "0", `no NFC-e yet: ${JSON.stringify(before.data)}`);

  const gerar = await api.GET("/api/nfce/gerar/{pNumOrc}/{pContingencia}/{pCodUsu}/{pIMEI}", {
    params: { path: { pNumOrc: N, pContingencia: false, pCodUsu: 2, pIMEI: imei } },
  });
  expect(gerar.data?.mensagem === "SUCESSO", `the NFC-e: ${JSON.stringify(gerar.data)}`);
  console.log(`NUMORC=${N}`);
}

async function print(N: number): Promise<void> {
  const status = await api.GET("/api/consultar/nfce/{pNumOrc}", { params: { path: { pNumOrc: N } } });
  const s = status.data;
  expect(s?.status === "A", `authorised: ${JSON.stringify(s)}`);
  const numctr = Number(s?.numctr);
  const xml = await api.GET("/api/nfce/{pNumCtr}/{pNumOrc}", {
    params: { path: { pNumCtr: numctr, pNumOrc: N } },
    parseAs: "text",
  });
  expect(xml.response.status === 200, `the XML's status: ${xml.response.status}`);
  expect((xml.response.headers.get("content-type") ?? "").startsWith("application/xml"), "the XML's type");
  expect(typeof xml.data === "string" && xml.data.includes("<infNFe"), "the XML's text");
  // The card payment of the credit network is a credit card's (tPag 03), not a debit card's.
  const tPag = [...(xml.data ?? "").matchAll(/<tPag>([0-9]+)<\/tPag>/g)].map((m) => m[1]);
  expect(tPag.includes("03") && !tPag.includes("04"), `the card payment's kind: tPag ${tPag}`);

  // The receipt page at the roll widths the description declares; none is 80 mm.
  for (const largura of [58, 80, undefined] as const) {
    const page = await api.GET("/api/nfce/{pNumCtr}/{pNumOrc}/danfe", {
      params: { path: { pNumCtr: numctr, pNumOrc: N }, query: largura === undefined ? {} : { largura } },
      parseAs: "text",
    });
    const mm = largura ?? 80;
    expect(page.response.status === 200, `the ${mm} mm receipt's status: ${page.response.status}`);
    expect(typeof page.data === "string" && page.data.includes(`size: ${mm}mm `), `the ${mm} mm receipt's page`);
  }

  // A document that cannot be printed is answered as JSON, and the description says so.
  const none = await api.GET("/api/nfce/{pNumCtr}/{pNumOrc}", { params: { path: { pNumCtr: numctr + 1000, pNumOrc: N } } });
  const why: { mensagem: string } | string | undefined = none.data;
  expect(typeof why === "object" && why.mensagem.startsWith("Não é possível imprimir"), `no document: ${JSON.stringify(why)}`);
  console.log("PRINTED");
}

if (phase === "road") await road(arg ?? "");
else if (phase === "print") await print(Number(arg));
else fail(`unknown phase ${phase}`);
