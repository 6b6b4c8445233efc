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
ANALYZE;
