-- Benchmark data of the front end: one fuel, one pump, and 400,000 pending fills for the write road.
SET client_min_messages = warning;
INSERT INTO arqest (codgru, codpro, nompro, simbtot, estatu, precom, precus, precus2, preven, pnivel2, pnivel3, pnivel4,
    icms, alqredicms, percomvista, percomprazo, codmar, numfab, codfis)
VALUES ('0001', '000001', 'GASOLINA COMUM', 'F', 100000, 5.1, 5.312, 5.312, 6.199, 6.149, 6.099, 6.049, 0, 0, 0, 0,
        'BR', 'GC', '27101259');
INSERT INTO arqtanques VALUES ('T01', '0001', '000001', 'GASOLINA COMUM');
INSERT INTO arqbombas VALUES ('B01', 'T01', 6.199, '1', '01', '01');
INSERT INTO arqabastecidas (numaba, codbom, datmov, hora, numcai, numorc, qtdlit, sel, leiini, leifin, codecf, cancelado, manual)
SELECT n, 'B01', current_date, '08:00:00', 1, 0, 20, 'N', n * 20, n * 20 + 20, '', 'N', 'N'
FROM generate_series(1, 400000) n;
INSERT INTO arqconsole (numaba, status) SELECT n, 'PENDENTE' FROM generate_series(1, 400000) n;
INSERT INTO posto_wfuel VALUES ('N');
INSERT INTO arqnumeros VALUES (1);
ANALYZE;
