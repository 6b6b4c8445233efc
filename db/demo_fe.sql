-- Demo data of the front end's local database: three fuels, four nozzles, pending fills.
SET client_min_messages = warning;

INSERT INTO arqest (codgru, codpro, nompro, codmar, numfab, codfis, simbtot, estatu, precom, precus, precus2, preven,
    pnivel2, pnivel3, pnivel4, icms, alqredicms, percomvista, percomprazo) VALUES
 ('0001', '000001', 'GASOLINA COMUM',   'BR', 'GC',   '27101259', 'F', 15000, 5.10, 5.3120, 5.3120, 6.199, 6.149, 6.099, 6.049, 0, 0, 0, 0),
 ('0001', '000002', 'ETANOL HIDRATADO', 'BR', 'EH',   '22071090', 'F', 12000, 3.50, 3.6540, 3.6540, 4.299, 4.249, 4.199, 4.149, 0, 0, 0, 0),
 ('0001', '000003', 'OLEO DIESEL S10',  'BR', 'DS10', '27101921', 'F', 20000, 5.00, 5.1870, 5.1870, 5.989, 5.939, 5.889, 5.839, 0, 0, 0, 0);

INSERT INTO arqtanques (codtan, codgru, codpro, nompro) VALUES
 ('T01', '0001', '000001', 'GASOLINA COMUM'),
 ('T02', '0001', '000002', 'ETANOL HIDRATADO'),
 ('T03', '0001', '000003', 'OLEO DIESEL S10');

INSERT INTO arqbombas (codbom, codtan, prebomba, tippreco, codbompaf, codbicpaf) VALUES
 ('B01', 'T01', 6.1990, 'V', '01', '01'),
 ('B02', 'T01', 6.1990, 'V', '01', '02'),
 ('B03', 'T02', 4.2990, 'V', '02', '01'),
 ('B04', 'T03', 5.9890, 'V', '02', '02');

INSERT INTO arqabastecidas (numaba, codbom, datmov, hora, numcai, numorc, qtdlit, sel, leiini, leifin, codecf)
SELECT 1000 + n,
       (ARRAY['B01','B02','B03','B04'])[1 + n % 4],
       current_date,
       to_char(now() - (12 - n) * interval '7 minutes', 'HH24:MI:SS'),
       1, 0,
       round((8 + n * 3.37)::numeric, 3),
       'N',
       100000 + n * 50,
       100000 + n * 50 + round((8 + n * 3.37)::numeric, 3),
       ''
FROM generate_series(1, 12) AS n;

INSERT INTO arqconsole (numaba, status) SELECT numaba, 'PENDENTE' FROM arqabastecidas;

INSERT INTO posto_wfuel (pausarcaptura) VALUES ('N');
INSERT INTO arqnumeros (numorc) VALUES (1);
