-- Benchmark data of the ERP database: 10,000 products, 5,000 clients, and what the write road
-- (coupon, closing, card payment) reads.
SET client_min_messages = warning;

INSERT INTO sistema (xnomempresa, gradeorcamento, lancartefnocx, lancartefdocaut, xhabcondicial, xnivel)
VALUES ('POSTO BENCH', 'POSTO', 'S', 'A', 'N', '1');
INSERT INTO arqpara (datmov) VALUES (current_date);
INSERT INTO numeros (numcai) VALUES (1);
INSERT INTO sistemamobile (descricao, imei, acessomobile, ativo, xNumTerminalNFCe)
SELECT 'BOMBA ' || n, 'IMEI' || n, 'S', 'S', lpad(n::text, 3, '0') FROM generate_series(1, 64) n;

INSERT INTO arqest (id, codgru, codpro, nompro, codbar, unipro, numfab, tipcad, ativo, estatu, precom, precus, precus2,
    preven, pnivel2, pnivel3, pnivel4, nommar, nomgru, simbtot, icms, codncm, codcest, gtin, qtdpec, portaria,
    idportaria, nummaximoparcelamento, pesobruto, pesoliquido, qtdcontagem, codsit_s, codfis, tabipi, tabpis,
    tabcofins, alqpis, alqcofins, alqredicms, lei_ipi_ent, lei_outros_ent, lei_iss_sai, lei_ipi_sai, lei_pis_sai,
    lei_cofins_sai, lei_iof_sai, lei_cide_sai, lei_outros_sai, lei_ibpt_sai, ultcom, locacao)
SELECT n, lpad((1 + n % 40)::text, 4, '0'), lpad(n::text, 6, '0'), 'PRODUTO DE TESTE NUMERO ' || n,
       (7890000000000 + n)::text, 'UN', 'FAB' || (n % 2000), 0, 'S', n % 500, 1 + n % 97, 1.5 + n % 97, 1.5 + n % 97,
       3 + n % 97 + 0.99, 3 + n % 97 + 0.89, 3 + n % 97 + 0.79, 3 + n % 97 + 0.69, 'MARCA ' || (n % 50),
       'GRUPO ' || (n % 40), 'T', 18, '22021000', '0300700', (7890000000000 + n)::text, 1, '', 0, 3, 0.5, 0.45, 0,
       '102', '5102', '50', '01', '01', 1.65, 7.6, 0, 0, 0, 0, 0, 0.0165, 0.076, 0, 0, 0, 0.12, now(), 'A' || (n % 30)
FROM generate_series(1, 10000) n;

INSERT INTO arqcli (codcli, nomcli, endcli, numend, baicli, muncli, estcli, codmun, cepcli, foncli, cpfcli, liberado, limite)
SELECT lpad(n::text, 6, '0'), 'CLIENTE ' || n, 'RUA ' || (n % 300), (n % 999)::text, 'BAIRRO ' || (n % 40), 'CAMPINAS', 'SP',
       '3509502', '13010-000', '(19) 3000-' || lpad((n % 10000)::text, 4, '0'), lpad(n::text, 11, '0'), 'N', 1000
FROM generate_series(1, 5000) n;

INSERT INTO arqconveniosredes (nomrede, codforpg) VALUES ('VISACREDITO', '003');
INSERT INTO arqforpg (codforpg, desforpg, condicoes, tipdebcre, codclir, codforpgcartaoparcelado, ativo)
VALUES ('003', 'CARTAO CREDITO', 'C', 'C', '000100', '', 'S');
INSERT INTO arqconvenios (codcnv, nomcnv, nomadm, cgccnv, FormaVencimentoCre, DiasCre, FormaVencimentodeb, Diasdeb)
VALUES ('000100', 'CIELO CARTOES', 'CIELO', '01.027.058/0001-91', 'xx_dias_direto', 30, 'xx_dias_direto', 1);
SELECT setval('gerar_numos', 1000000);

-- NFC-e: the emitter and what the items' taxation reads; 120,000 closed sales of two pump fills
-- each (2,000,001 on) for the generation road; one authorised document of 20 items (3,000,001)
-- for the XML.
INSERT INTO arqemitentes (codemp, razemp, nomemp, cgcemp, insemp, insmun, cnae, codregtrib, endemp, numemp, baiemp,
    codmun, munemp, estemp, cepemp, fonemp, msgnf01, webserviceambiente, codcschomologacao, codcsctokenhomologacao)
VALUES (0, 'POSTO BENCH LTDA', 'POSTO BENCH', '12.345.678/0001-95', '244123457785', '123456', '4731800', 3,
    'AV. BRASIL', '1500', 'CENTRO', '3509502', 'CAMPINAS', 'SP', '13010000', '1932321000', 'OBRIGADO',
    'HOMOLOGACAO', '0123456789ABCDEF0123456789ABCDEF', '000001');
INSERT INTO arqnat (codnat, desnat, csosn, tabpis, alqPis, tabcofins, alqcofins) VALUES
 ('5102', 'VENDA', '102', '01', 1.65, '01', 7.6), ('5405', 'VENDA ST', '500', '04', 0, '04', 0),
 ('5656', 'VENDA COMBUSTIVEL', '500', '04', 0, '04', 0), ('5667', 'VENDA COMBUSTIVEL FORA', '500', '04', 0, '04', 0);
INSERT INTO arqanp VALUES ('320102001', 'GASOLINA C COMUM');
INSERT INTO arqven VALUES ('001', 'FRENTISTA');
INSERT INTO arqest (id, codgru, codpro, nompro, unipro, codncm, codcest, codanp, lei_ibpt_sai, icms, codfis, tipcad, ativo)
VALUES (900001, '0001', '000001', 'GASOLINA COMUM', 'LT', '27101259', '0600500', '320102001', 0, 0, 'GC', 0, 'N');
INSERT INTO arqfec (numorc, tiporc, ncupom, codcli, nomcli, codforpg, desforpg, condicoes, vrtotal, vrdesconto, vrliquido,
    valfinanceiro, vrvista, vrprazo, valtotcus, numparc, codven, placa, km, datorc)
SELECT 2000000 + n, 'V', '', '999999', 'CONSUMIDOR FINAL', '001', 'DINHEIRO', 'V', 247.96, 0, 247.96, 0, 247.96, 0, 0, 1,
       '001', 'ABC1D23', '1000', current_date
FROM generate_series(1, 120000) n;
INSERT INTO arqbai (numorc, item, codgru, codpro, nompro, numfab, qtdbai, valbai, valtot, valbaibruto, valtotbruto,
    valdescitem, perdescitem, codtri, alqicms_s, pertrib_sai, numaba, codbompaf, codbicpaf, codtan, leiini, leifin, tiporc)
SELECT 2000000 + n, i, '0001', '000001', 'GASOLINA COMUM', 'GC', 20, 6.199, 123.98, 6.199, 123.98, 0, 0, 'F', 0, 0,
       2 * n + i, '01', '01', 'T01', 0, 20, 'V'
FROM generate_series(1, 120000) n, generate_series(1, 2) i;

INSERT INTO arqnfc (numctr, numorc, nfestatus, codcli, nomcli, razcli, cpfcli, datemi, datentsai, cfop, tipentsai,
    nfe_finalidadeemissao, nomcfop, numnf, serienf, formapagamento, valtotprod, valtotnota, valdesconto, valbascalcicms,
    valicms, total_tributos, nfechave, nfenumprotocolo, infcomple01, infcomple02, msg_tributos, codregtri, qrcode)
VALUES (3000001, 3000001, 'A', '999999', 'CONSUMIDOR FINAL', 'CONSUMIDOR FINAL', '', current_date, current_date, '5102',
    'S', 'NORMAL', 'VENDAS', '123', 1, 'A VISTA', 1000, 1000, 0, 500, 90, 330,
    '35261212345678000195650010000001231000001231', '135260000000123', 'Ref. No. Controle: 0003000001',
    'Vendedor: 001 - FRENTISTA', 'Valor Aproximado dos Tributos R$330,00 (33,00%) Fonte: IBPT', 3, '');
INSERT INTO arqnfcitens (numctr, codgru, codpro, nompro, codncm, codcest, codcst, codcfop, unipro, valuni, valtot,
    valtotliq, qtditem, valbascalcicms, alqicms, valicms, tabpis, alqpis, tabcofins, alqcofins, csosn, codfis, gtin,
    pertrib_sai, valtrib_sai, codanp, desanp, ufcons, codbompaf, codbicpaf, codtan, leiini, leifin, valdesc)
SELECT 3000001, CASE WHEN i <= 10 THEN '0001' ELSE '0002' END, lpad(i::text, 6, '0'), 'PRODUTO ' || i,
       CASE WHEN i <= 10 THEN '27101259' ELSE '27101932' END, '0600500', CASE WHEN i <= 10 THEN '060' ELSE '000' END,
       CASE WHEN i <= 10 THEN '5656' ELSE '5102' END, 'UN', 50, 50, 50, 1, CASE WHEN i <= 10 THEN 0 ELSE 50 END,
       CASE WHEN i <= 10 THEN 0 ELSE 18 END, CASE WHEN i <= 10 THEN 0 ELSE 9 END, CASE WHEN i <= 10 THEN '04' ELSE '01' END,
       1.65, CASE WHEN i <= 10 THEN '04' ELSE '01' END, 7.6, '500', 'P' || i, '7891234500011', 33, 16.5,
       CASE WHEN i <= 10 THEN '320102001' ELSE '' END, 'GASOLINA C COMUM', 'SP', '01', '01', 'T01', 1000, 1050, 0
FROM generate_series(1, 20) i;
INSERT INTO arqnfcpagamentos (numctr, codforpg, desforpg, valpag, nfce_codtppag, nfce_destppag)
VALUES (3000001, '001', 'DINHEIRO', 600, 0, 'DINHEIRO'), (3000001, '003', 'CARTAO', 400, 2, 'CARTAOCREDITO');
ANALYZE;
