-- Demo data of the ERP database: a fuel station with a convenience shop.
SET client_min_messages = warning;

INSERT INTO sistema (xnomempresa, xendemp, xbaiemp, xmunemp, codmun, xestemp, xfonemp, xcnpjemp,
    xinsemp, xcepemp, gradeorcamento, tipmainmenu, lancartefnocx, lancartefdocaut, xhabcondicial,
    xnivel, xpermitirprecosuperirdonivel, xdavarredondapar, xdavarredondapardec, xtravarestoqueneg,
    xatucadastrocliprazo, xliberarclienteorcam, xdavcalcdevlimite, verclidesatualizado, xhabctb,
    codplaest, codplaestalmoxarifado, codplaestfalta, codplaestsobra)
VALUES ('AUTO POSTO BOA VIAGEM LTDA', 'AV. BRASIL, 1500', 'CENTRO', 'CAMPINAS', '3509502', 'SP',
    '(19) 3232-1000', '12.345.678/0001-95', '244.123.457.785', '13010-000', 'POSTO', 1, 'S', 'N',
    'N', '1', 'N', 'N', 2, 'N', 0, 'N', 'N', 'N', 'N', '1.1.04.01', '', '', '');

INSERT INTO senhas (senhamaster, iniciar18, iniciar64) VALUES ('MASTER', 'N', 'S');

INSERT INTO arqpara (datmov) VALUES (current_date);

-- Devices: each handheld has its NFC-e terminal number.
INSERT INTO sistemamobile (descricao, imei, acessomobile, codusu, data, hora, ativo, xNumTerminalNFCe, corform, cortituloform)
VALUES ('PISTA 1', '356938035643809', 'S', 1, now(), to_char(now(), 'HH24:MI:SS'), 'S', '001', '', ''),
       ('PISTA 2', '356938035643817', 'S', 2, now(), to_char(now(), 'HH24:MI:SS'), 'S', '002', 'FF0000', '');

INSERT INTO arqmotoristas (nommot) VALUES ('JOSE CARLOS PEREIRA');

-- Passwords in the ERP's stored form: every character moved by the installation's addend (20).
CREATE FUNCTION pg_temp.stored(p text) RETURNS text LANGUAGE sql AS
$$ SELECT coalesce(string_agg(chr(ascii(c) + 20), '' ORDER BY n), '')
     FROM regexp_split_to_table(p, '') WITH ORDINALITY AS t(c, n) $$;

INSERT INTO arqusuarios (codusu, nomusu, senusu, habsgc, habsiscai, haborcam, blqfechavenda,
    ajuregponto, libcliblq, libdesven, xhabeditarprecocliente, veroutroscx, xperabrircaixa,
    xhablibdevaposdias, naoversaldocaixa, ususuper, usubloq, acessomobile, mantertreeviewvisivel,
    grauadministrativo, idfun, senusumd5, codven, xlibacessocontabanco, idimportacao, idempusu,
    xtempobloqueiosistema, gestorestoque, xperemitirnf, codbarlib, ctrsenlib, idmotorista)
VALUES
 (1, 'ADMINISTRADOR', pg_temp.stored('1234'), true, true, true, false, false, true, true, true, 'S', true,
  false, false, 'S', 'N', 'S', 'N', 9, 0, '', '001', 'S', 0, 1, 0, 'S', 'S', '', '', NULL),
 (2, 'FRENTISTA MARIA', pg_temp.stored('maria'), false, true, false, false, false, false, false, false, 'N', true,
  false, true, 'N', 'N', 'S', 'N', 1, 0, '', '002', 'N', 0, 1, 0, 'N', 'S', '', '', NULL),
 (3, 'ENTREGADOR JOSE', pg_temp.stored('jose'), false, false, false, false, false, false, false, false, 'N', false,
  false, true, 'N', 'N', 'N', 'N', 1, 0, '', '', 'N', 0, 1, 0, 'N', 'N', '', '', 1);

-- A sale whose NFC-e is queued.
INSERT INTO arqnfc (numorc, nfestatus) VALUES (900001, 'P');

SELECT setval('gerar_numos', 1000);
SELECT setval('gerar_numdav', 500);

-- Catalogue --------------------------------------------------------------------------------------
INSERT INTO arqgru (codgru, nomgru, venestzerado) VALUES
 ('0001', 'COMBUSTIVEIS', 'S'), ('0002', 'LUBRIFICANTES', 'N'), ('0003', 'CONVENIENCIA', 'N'), ('0004', 'BEBIDAS', 'N');

INSERT INTO arqest (codgru, codpro, nompro, codbar, unipro, numfab, tipcad, ativo, estatu, precom, precus, precus2,
    preven, pnivel2, pnivel3, pnivel4, nommar, nomgru, simbtot, icms, codncm, codcest, gtin, qtdpec, portaria,
    idportaria, nummaximoparcelamento, pesobruto, pesoliquido, qtdcontagem, codanp)
VALUES
 ('0001', '000001', 'GASOLINA COMUM',        '', 'LT', 'GC',     0, 'S', 15000, 5.10, 5.3120, 5.3120, 6.199, 6.149, 6.099, 6.049, 'DISTRIBUIDORA', 'COMBUSTIVEIS', 'F', 0, '27101259', '0600500', '', 1, '', 0, 1, 0.75, 0.75, 0, '320102001'),
 ('0001', '000002', 'ETANOL HIDRATADO',      '', 'LT', 'EH',     0, 'S', 12000, 3.50, 3.6540, 3.6540, 4.299, 4.249, 4.199, 4.149, 'DISTRIBUIDORA', 'COMBUSTIVEIS', 'F', 0, '22071090', '0600200', '', 1, '', 0, 1, 0.79, 0.79, 0, '810101001'),
 ('0001', '000003', 'OLEO DIESEL S10',       '', 'LT', 'DS10',   0, 'S', 20000, 5.00, 5.1870, 5.1870, 5.989, 5.939, 5.889, 5.839, 'DISTRIBUIDORA', 'COMBUSTIVEIS', 'F', 0, '27101921', '0600600', '', 1, '', 0, 1, 0.84, 0.84, 0, '820101034'),
 ('0002', '000001', 'OLEO MOTOR 15W40 1L',   '7891234500011', 'UN', 'LUB-1540', 0, 'S', 48, 22.00, 24.50, 24.50, 39.90, 37.90, 35.90, 34.90, 'LUBRAX', 'LUBRIFICANTES', 'T', 18, '27101932', '0600700', '7891234500011', 1, '', 0, 3, 0.9, 0.88, 0, ''),
 ('0002', '000002', 'ADITIVO RADIADOR 1L',   '7891234500028', 'UN', 'ADT-01',   0, 'S', 20, 9.00, 10.20, 10.20, 19.90, 18.90, 17.90, 16.90, 'PARAFLU', 'LUBRIFICANTES', 'T', 18, '38200000', '', '7891234500028', 1, '', 0, 1, 1.05, 1.0, 0, ''),
 ('0003', '000001', 'AGUA MINERAL 500ML',    '7894900011517', 'UN', 'AGUA-500', 0, 'S', 240, 0.90, 1.00, 1.00, 3.50, 3.30, 3.20, 3.00, 'CRYSTAL', 'CONVENIENCIA', 'F', 0, '22011000', '0300500', '7894900011517', 1, '', 0, 1, 0.52, 0.5, 0, ''),
 ('0003', '000002', 'CHOCOLATE AO LEITE 90G','7622300990749', 'UN', 'CHOC-90',  0, 'S', 60, 3.10, 3.40, 3.40, 7.90, 7.50, 7.20, 6.90, 'LACTA', 'CONVENIENCIA', 'F', 0, '18063210', '1700200', '7622300990749', 1, '', 0, 1, 0.1, 0.09, 0, ''),
 ('0004', '000001', 'REFRIGERANTE COLA 2L',  '7894900011524', 'UN', 'REF-2L',   0, 'S', 36, 5.20, 5.60, 5.60, 11.90, 11.50, 10.90, 10.50, 'COCA-COLA', 'BEBIDAS', 'F', 0, '22021000', '0300700', '7894900011524', 1, '', 0, 1, 2.1, 2.0, 0, ''),
 ('0004', '000002', 'ENERGETICO 250ML',      '7898279792145', 'UN', 'ENER-250', 0, 'N', 0, 4.00, 4.30, 4.30, 9.90, 9.50, 9.20, 8.90, 'BALY', 'BEBIDAS', 'F', 0, '22029900', '0300800', '7898279792145', 1, '', 0, 1, 0.27, 0.25, 0, '');

-- Oil sold and not yet collected by the client.
INSERT INTO arqretirar (numorc, codgru, codpro, qtdbai, qtdretirado, situacao) VALUES (900002, '0002', '000001', 6, 2, 'A');

-- Clients and credit -----------------------------------------------------------------------------
INSERT INTO arqcli (codcli, nomcli, endcli, numend, baicli, muncli, estcli, codmun, cepcli, foncli, cpfcli, cgccli,
    inscli, procli, liberado, bloqueado, limite, categoria, notas, ultatualizacao, tipnivpag, formavencimento, diavencimento)
VALUES
 ('999999', 'CONSUMIDOR FINAL', '', '', '', 'CAMPINAS', 'SP', '3509502', '', '', '', '', '', '', 'N', 'N', 0, '', 0, NULL, '1', '', 0),
 ('000001', 'TRANSPORTADORA RAPIDA LTDA', 'ROD. ANHANGUERA KM 100', 'S/N', 'DISTRITO INDUSTRIAL', 'CAMPINAS', 'SP', '3509502', '13069-000', '(19) 3222-1000', '', '45.987.654/0001-99', '244987656416', 'FROTA', 'S', 'N', 15000, 'A', 4, now(), '2', 'M', 10),
 ('000002', 'MARIA APARECIDA SOUZA', 'RUA DAS FLORES', '120', 'CENTRO', 'CAMPINAS', 'SP', '3509502', '13010-100', '(19) 99876-5432', '123.456.789-09', '', '', '', 'N', 'N', 800, 'B', 1, now(), '1', 'D', 0),
 ('000003', 'JOAO CARLOS PEREIRA', 'AV. OROSIMBO MAIA', '45', 'TAQUARAL', 'CAMPINAS', 'SP', '3509502', '13076-000', '(19) 98765-1234', '987.654.321-00', '', '', '', 'N', 'S', 300, 'C', 0, now(), '1', 'D', 0);

INSERT INTO arqdocr (idempresa, numorc, codcli, numdoc, tipdoc, datemi, datven, valdoc, codven) VALUES
 (1, 900010, '000001', '900010/1', 'DUP', current_date - 40, current_date - 10, 1250.00, '001'),
 (1, 900011, '000001', '900011/1', 'DUP', current_date - 5, current_date + 25, 980.50, '001'),
 (1, 900012, '000003', '900012/1', 'DUP', current_date - 70, current_date - 40, 150.00, '002');
INSERT INTO arqfecconferido (idempresa, numorc, nsudocr, assinado) VALUES (1, 900010, 0, 'S');

-- Look-ups ---------------------------------------------------------------------------------------
INSERT INTO arqven (codven, nomven) VALUES ('001', 'CARLOS VENDEDOR'), ('002', 'FERNANDA FRENTISTA'), ('012', 'JOSE NOTURNO');

INSERT INTO arqforpg (codforpg, desforpg, condicoes, pagoporfinanceira, exigirentrada, gervenfinanceira, maxpar,
    TipoFinanceiro, codclir, tipdebcre, nivel, tipnivpagnum, ativo, FinanParcela01, FinanParcela02, FinanParcela03)
VALUES
 ('001', 'DINHEIRO',        'V', 'N', 'N', 'N', 1, 'DINHEIRO', '', '', '1', 1, 'S', NULL, NULL, NULL),
 ('002', 'CARTAO DEBITO',   'V', 'S', 'N', 'S', 1, 'CARTAO',   '', 'D', '1', 1, 'S', NULL, NULL, NULL),
 ('003', 'CARTAO CREDITO',  'C', 'S', 'N', 'S', 3, 'CARTAO',   '', 'C', '1', 1, 'S', 1.0, 1.0299, 1.0459),
 ('004', 'PIX',             'V', 'N', 'N', 'N', 1, 'PIX',      '', '', '1', 1, 'S', NULL, NULL, NULL),
 ('005', 'NOTA A PRAZO',    'P', 'N', 'N', 'N', NULL, 'PRAZO', '', '', '2', 2, 'S', NULL, NULL, NULL);

INSERT INTO arqconvenios (nomadm, cgccnv) VALUES ('CIELO', '01.027.058/0001-91'), ('REDE', '01.425.787/0001-04'), ('STONE', '16.501.555/0001-57');
INSERT INTO arqconveniosredes (nomrede) VALUES ('VISA'), ('MASTERCARD'), ('ELO');

INSERT INTO arquf (coduf, siglauf, nomuf) VALUES (35, 'SP', 'SAO PAULO'), (33, 'RJ', 'RIO DE JANEIRO'), (31, 'MG', 'MINAS GERAIS');
INSERT INTO arqmunicipios (codmun, nommun, coduf) VALUES
 ('3509502', 'CAMPINAS', 35), ('3550308', 'SAO PAULO', 35), ('3552205', 'SOROCABA', 35),
 ('3304557', 'RIO DE JANEIRO', 33), ('3106200', 'BELO HORIZONTE', 31);

-- Forecourt -------------------------------------------------------------------------------------
INSERT INTO numeros (numcai) VALUES (1);
UPDATE arqconveniosredes SET codforpg = '003' WHERE nomrede = 'VISA';
UPDATE arqconveniosredes SET codforpg = '002' WHERE nomrede IN ('MASTERCARD', 'ELO');
INSERT INTO arqconveniosredes (nomrede, codforpg) VALUES ('VISACREDITO', '003'), ('VISA CREDITO', '003'), ('MASTERDEBITO', '002');
UPDATE arqforpg SET codclir = '000100' WHERE codforpg IN ('002', '003');
UPDATE arqconvenios SET codcnv = '000100', nomcnv = 'CIELO CARTOES', FormaVencimentoCre = 'xx_dias_direto', DiasCre = 30,
    FormaVencimentodeb = 'xx_dias_direto', Diasdeb = 1 WHERE nomadm = 'CIELO';
UPDATE arqconvenios SET codcnv = '000200', nomcnv = 'REDE CARTOES', FormaVencimentoCre = 'mensal_dia_comb', DiasCre = 10,
    FormaVencimentodeb = 'xx_dias_direto', Diasdeb = 1 WHERE nomadm = 'REDE';

-- NFC-e ------------------------------------------------------------------------------------------
-- The emitting company (homologation environment) and what the items' taxation reads.
INSERT INTO arqemitentes (codemp, razemp, nomemp, cgcemp, insemp, insmun, cnae, codregtrib, endemp, numemp, baiemp,
    codmun, munemp, estemp, cepemp, fonemp, msgnf01, msgnf02, msgnf03, msgnf04, nfepastaenvioresposta, webserviceuf,
    webserviceambiente, codcschomologacao, codcsctokenhomologacao, codcsc, codcsctoken, webservicesvisualizarmsg,
    xnumcasasdec, numcasasproduto)
VALUES (0, 'AUTO POSTO BOA VIAGEM LTDA', 'POSTO BOA VIAGEM', '12.345.678/0001-95', '244.123.457.785', '123456',
    '4731800', 3, 'AV. BRASIL', '1500', 'CENTRO', '3509502', 'CAMPINAS', 'SP', '13010000', '(19) 3232-1000',
    'OBRIGADO PELA PREFERENCIA', '', '', '', '', 'SP', 'HOMOLOGACAO', '0123456789ABCDEF0123456789ABCDEF', '000001',
    '', '', 'S', 3, 3);
INSERT INTO arqnat (codnat, desnat, csosn, tabpis, alqPis, tabcofins, alqcofins) VALUES
 ('5102', 'VENDA DE MERCADORIA', '102', '01', 1.65, '01', 7.6),
 ('5405', 'VENDA DE MERCADORIA COM ST', '500', '04', 0, '04', 0),
 ('5656', 'VENDA DE COMBUSTIVEL', '500', '04', 0, '04', 0),
 ('5667', 'VENDA DE COMBUSTIVEL A CONSUMIDOR DE OUTRO ESTADO', '500', '04', 0, '04', 0);
INSERT INTO arqanp (codanp, desproduto) VALUES
 ('320102001', 'GASOLINA C COMUM'), ('810101001', 'ETANOL HIDRATADO COMUM'), ('820101034', 'OLEO DIESEL B S10 - COMUM');
UPDATE arqest SET lei_ibpt_sai = CASE codgru WHEN '0001' THEN 29.5 ELSE 31.2 END, simplesfaturamento = 'N';

-- Deliveries and stock ---------------------------------------------------------------------------
INSERT INTO arqveiculosentrega (placa, descricao) VALUES
 ('FRT1A23', 'CAMINHAO BAU 3/4'), ('FRT2B34', 'FIORINO'), ('FRT3C45', 'VAN SPRINTER');

-- Sales delivered by the shop, waiting at the loading area (driver 1 is JOSE CARLOS PEREIRA).
INSERT INTO arqret (numret, numorc, codcli, nomcli, endcli, baicli, cepcli, muncli, estcli, datret, horret,
    obsret1, obsret2, obsret3, situacao, status, etgsel, placa, idmotorista, datcarga, horcarga)
VALUES
 (5001, 900020, '000002', 'MARIA APARECIDA SOUZA', 'RUA DAS FLORES', 'CENTRO', '13010-100', 'CAMPINAS', 'SP',
  current_date, '09:15:42', 'ENTREGAR APOS 14H', '', '', 'E', 'DESPACHO', 'N', '', 0, NULL, ''),
 (5002, 900021, '000003', 'JOAO CARLOS PEREIRA', 'AV. OROSIMBO MAIA', 'TAQUARAL', '13076-000', 'CAMPINAS', 'SP',
  current_date, '10:02:10', 'PORTAO AZUL', '', '', 'E', 'DESPACHO', 'N', '', 0, NULL, ''),
 (5003, 900022, '999999', 'CONSUMIDOR', 'RUA BARAO DE JAGUARA, 900', 'CENTRO', '13015-002', 'CAMPINAS', 'SP',
  current_date, '11:30:00', 'PROCURAR SR. ANTONIO', '', '', 'E', 'DESPACHO', 'N', '', 0, NULL, ''),
 (5004, 900023, '000001', 'TRANSPORTADORA RAPIDA LTDA', 'ROD. ANHANGUERA KM 100', 'DISTRITO INDUSTRIAL',
  '13069-000', 'CAMPINAS', 'SP', current_date - 1, '16:45:00', 'DOCA 3', '', '', 'E', 'DESPACHO', 'N', '', 0, NULL, '');
INSERT INTO arqretirado (numret, numorc, codgru, codpro, nompro, qtdbai, qtdetgbal) VALUES
 (5001, 900020, '0002', '000001', 'OLEO MOTOR 15W40 1L', 6, 0),
 (5001, 900020, '0002', '000002', 'ADITIVO RADIADOR 1L', 2, 0),
 (5002, 900021, '0004', '000001', 'REFRIGERANTE COLA 2L', 12, 0),
 (5003, 900022, '0003', '000001', 'AGUA MINERAL 500ML', 48, 24),
 (5004, 900023, '0002', '000001', 'OLEO MOTOR 15W40 1L', 24, 0);

-- The motor oil's stock in two batches.
INSERT INTO arqestlotes (idlotest, id, codgru, codpro, numlote, datfab, datven, qtdent, estatu, numfab, datent)
VALUES (1, 1, '0002', '000001', 'L2401', current_date - 120, current_date + 600, 24, 20, 'LUB-1540', current_date - 100),
       (2, 2, '0002', '000001', 'L2402', current_date - 60, current_date + 660, 30, 28, 'LUB-1540', current_date - 40);
SELECT setval('arqestlotes_idlotest_seq', 2);
-- Pre-sale documents (DAV) -----------------------------------------------------------------------
-- Item deletion allowed; titles of the item groups; discounts per number of card instalments.
UPDATE sistema SET permiteexcluiritemdav = 'S';
INSERT INTO arqtitulodavitens (codgru, codtitulo, destitulo) VALUES
 ('0002', 2, 'LUBRIFICANTES'), ('9999', 1, 'MERCADORIAS');
UPDATE arqforpg SET xdescparcela01 = 5, xdescparcela02 = 3, xdescparcela03 = 2 WHERE codforpg = '003';
UPDATE arqforpg SET xdescparcela01 = 5 WHERE codforpg IN ('001', '004');
SELECT setval('arqdavitens_iditemdav_seq', 100);

-- An open quote of today for the haulier, with two items and two instalments, and a pending
-- conditional DAV (goods on approval) of Maria.
INSERT INTO arqdav (numorc, numdav, sitdav, hororc, datorc, databe, datult, tiporc, tipo, condicoes, codven, nomvenabe,
    codcli, nomcli, codmuncli, muncli, estcli, cepcli, endcli, baicli, foncli, inscli, cgccli, cpfcli, numend,
    vrtotal, vrdesconto, vrarredonda, vrliquido, vrvista, vrprazo, totpec, totmao, despec, desmao, nivel, numcai,
    titdav, codtipdav, destipdav, codforpg, desforpg, numparc, totparcelas, davimpresso, mobile, pagoporfinanceira,
    tipret, datetg, visivelmobile)
VALUES
 (900100, 400, 'P', '09:15:00', current_date, current_date, current_date, 'P', 'P', 'P', '001', 'CARLOS VENDEDOR',
  '000001', 'TRANSPORTADORA RAPIDA LTDA', '3509502', 'CAMPINAS', 'SP', '13069-000', 'ROD. ANHANGUERA KM 100',
  'DISTRITO INDUSTRIAL', '(19) 3222-1000', '244987656416', '45.987.654/0001-99', '', 'S/N',
  100.80, 0, 0, 100.80, 100.80, 0, 8, 0, 0, 0, '1', 1, 'ORCAMENTO', '01', 'ORCAMENTO', '005', 'NOTA A PRAZO', 2,
  100.80, 'N', 'S', 'N', '', current_date, 'S'),
 (900101, 401, 'P', '10:40:00', current_date, current_date, current_date, 'P', 'C', '?', '002', 'FERNANDA FRENTISTA',
  '000002', 'MARIA APARECIDA SOUZA', '3509502', 'CAMPINAS', 'SP', '13010-100', 'RUA DAS FLORES', 'CENTRO',
  '(19) 99876-5432', '', '', '123.456.789-09', '120',
  15.80, 0, 0, 15.80, 15.80, 0, 2, 0, 0, 0, '1', 1, 'ORCAMENTO', '04', 'CONDICIONAL', '', '', 0, 0, 'N', 'S', 'N', '',
  '1899-12-30', 'S');

INSERT INTO arqdavitens (iditemdav, numorc, numdav, item, codgru, codpro, nompro, unipro, codfis, codalq, codtri,
    qtdbai, qtdbai2, qtdbai3, valbai, valtot, preven, pcombinado, valbaibruto, pnivel2, pnivel3, pnivel4, precus,
    precom, estatu, icms, codcli, nomcli, codven, condicoes, datorc, datinclusao, tiporc, tipo, tipret, codgrus,
    codser, codmot, codmec, codmec2, codmec3, codtitulo, destitulo, tiptitulo, situacao, nommar, numfab, numcai,
    percomvista, percomprazo, valcomvista, valcomprazo, pagcomvista, pagcomprazo, perdesc, perdescitem, valdescitem,
    valtotbruto, valacritem, valdesitem, numlote, idproducao)
SELECT i.iditemdav, d.numorc, d.numdav, i.item, e.codgru, e.codpro, e.nompro, e.unipro, coalesce(e.codfis, ''),
    e.simbtot, e.simbtot, i.qtd, i.qtd, 0, e.preven, round(i.qtd * e.preven, 2), e.preven, e.preven, e.preven,
    e.pnivel2, e.pnivel3, e.pnivel4, e.precus2, e.precom, e.estatu, e.icms, d.codcli, d.nomcli, d.codven, d.condicoes,
    d.datorc, d.datorc, 'P', d.tipo, '', '000', '000', '00', '', '', '', t.codtitulo, t.destitulo, 'P', 'N', e.nommar,
    e.numfab, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '', 0
FROM (VALUES (1, 400, 1, '0002', '000001', 2.0), (2, 400, 2, '0003', '000001', 6.0), (3, 401, 1, '0003', '000002', 2.0))
     AS i(iditemdav, numdav, item, codgru, codpro, qtd)
JOIN arqdav d ON d.numdav = i.numdav
JOIN arqest e ON e.codgru = i.codgru AND e.codpro = i.codpro
JOIN arqtitulodavitens t ON t.codgru = CASE WHEN i.codgru = '0002' THEN '0002' ELSE '9999' END;

-- The digests, laid out as the server writes them.
UPDATE arqdavitens SET hash = upper(md5(lpad(numdav::text, 10, '0') || to_char(datorc, 'DD/MM/YYYY') ||
    lpad(item::text, 6, '0') || codfis || left(nompro, 35) || lpad(round(qtdbai * 100)::text, 10, '0') || unipro ||
    lpad(round(valbai * 100)::text, 10, '0') || '0000000000' || '0000000000' || lpad(round(valtot * 100)::text, 10, '0') ||
    codalq || lpad(round(icms * 100)::text, 10, '0') || 'N'));
UPDATE arqdav SET hash_d2 = upper(md5(lpad(numdav::text, 10, '0') || left(nomcli, 35) || cgccli || cpfcli ||
    to_char(datorc, 'DD/MM/YYYY') || lpad(round(vrtotal * 100)::text, 10, '0')));

INSERT INTO arqdavparcelas (numdav, numorc, datven, numparc, numdoc, valdoc) VALUES
 (400, 900100, current_date + 30, 1, '900100/1', 50.40), (400, 900100, current_date + 60, 2, '900100/2', 50.40);
INSERT INTO arqlibdescontos (numorc, codforpg, desforpg, condicoes, numparc, vrtotal, despec) VALUES
 (900100, '003', 'CARTAO CREDITO', 'C', 3, 100.80, 5.04);
INSERT INTO arqdavitens_log (numorc, numdav, datalt, horalt, item, codgru, codpro, codgrus, codser, codmot, codfis,
    nompro, qtdbai, unipro, preven, valdesc, valacr, valtotliq, codsit_s, icms, ind_cancelamento, tipo_alteracao)
SELECT numorc, numdav, datorc, '09:15:00', item, codgru, codpro, '000', '000', '00', codfis, nompro, qtdbai, unipro,
    valbai, 0, 0, valtot, codalq, icms, 'N', 'I'
FROM arqdavitens;
