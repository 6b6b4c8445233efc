-- The statements of one forecourt road (open a coupon of two fills, close it, register a card
-- payment in three instalments), as the server runs them, for pgbench. The front end's tables
-- live in schema fe of the same database.
\set a random(1, 400000)
\set b random(1, 400000)
SELECT nextval('gerar_numos') AS n \gset
-- opening
SELECT gradeorcamento, lancartefnocx, lancartefdocaut FROM sistema LIMIT 1;
SELECT 1 FROM fe.posto_descontinuidade LIMIT 1;
BEGIN;
SELECT codgru, codpro, nompro, pnivel2, pnivel3, preven, precus2, simbtot, icms, alqredicms FROM fe.arqest WHERE codgru = '0001' AND codpro = '000001';
SELECT B.tippreco FROM fe.arqbombas B JOIN fe.arqtanques C ON B.codtan = C.codtan WHERE B.codbom = 'B01';
INSERT INTO arqorcusu (numorc, codgru, codpro, nompro, qtdbai, valbai, valtot, item, tiporc, codbom, numaba, comple) VALUES (:n, '0001', '000001', 'GASOLINA COMUM', 20, 6.199, 123.98, 1, 'V', 'B01', :a, '#CF-B01');
SELECT codgru, codpro, nompro, pnivel2, pnivel3, preven, precus2, simbtot, icms, alqredicms FROM fe.arqest WHERE codgru = '0001' AND codpro = '000001';
SELECT B.tippreco FROM fe.arqbombas B JOIN fe.arqtanques C ON B.codtan = C.codtan WHERE B.codbom = 'B01';
INSERT INTO arqorcusu (numorc, codgru, codpro, nompro, qtdbai, valbai, valtot, item, tiporc, codbom, numaba, comple) VALUES (:n, '0001', '000001', 'GASOLINA COMUM', 20, 6.199, 123.98, 2, 'V', 'B01', :b, '#CF-B01');
INSERT INTO arqorcusud (numorc, ncupom, datecf, horecf, datorc, databe, datult, hororc, datvenda, tiporc, tipo, nivel, codcli, condicoes, vrtotal, vrliquido, vrvista, totpec, codecf, codusuinc) VALUES (:n, '', current_date, localtime, current_date, current_date, current_date, localtime, current_date, 'V', 'B', '1', '999999', 'V', 247.96, 247.96, 247.96, 247.96, '001', 1);
COMMIT;
BEGIN;
SELECT A.* FROM fe.arqabastecidas A JOIN fe.arqbombas B ON A.codbom = B.codbom JOIN fe.arqtanques C ON B.codtan = C.codtan WHERE A.numaba = :a FOR UPDATE OF A;
INSERT INTO fe.anoabastecidas (codbom, datmov, hora, numcai, numaba, numorc, qtdlit, sel, leiini, leifin) SELECT codbom, datmov, hora, numcai, numaba, numorc, qtdlit, 'S', leiini, leifin FROM fe.arqabastecidas WHERE numaba = :a;
DELETE FROM fe.arqabastecidas WHERE numaba = :a;
SELECT * FROM fe.arqconsole WHERE numaba = :a;
UPDATE fe.arqconsole SET numseriecf = '', datecf = current_date, horecf = '080000', codecf = '001', numorc = :n, status = 'EMITIDO CFN' WHERE numaba = :a;
COMMIT;
BEGIN;
SELECT A.* FROM fe.arqabastecidas A JOIN fe.arqbombas B ON A.codbom = B.codbom JOIN fe.arqtanques C ON B.codtan = C.codtan WHERE A.numaba = :b FOR UPDATE OF A;
INSERT INTO fe.anoabastecidas (codbom, datmov, hora, numcai, numaba, numorc, qtdlit, sel, leiini, leifin) SELECT codbom, datmov, hora, numcai, numaba, numorc, qtdlit, 'S', leiini, leifin FROM fe.arqabastecidas WHERE numaba = :b;
DELETE FROM fe.arqabastecidas WHERE numaba = :b;
SELECT * FROM fe.arqconsole WHERE numaba = :b;
UPDATE fe.arqconsole SET numseriecf = '', datecf = current_date, horecf = '080000', codecf = '001', numorc = :n, status = 'EMITIDO CFN' WHERE numaba = :b;
COMMIT;
-- closing
BEGIN;
SELECT * FROM arqorcusud WHERE numorc = :n;
SELECT numcai FROM numeros LIMIT 1;
INSERT INTO arqfecdia (numorc, datmov, numcai, codcli, nomcli, codven, nomven, hora, condicoes, vrvista, vrprazo, codforpg, desforpg, numparc, codusurec, tipreg, numreceb) VALUES (:n, current_date, 1, '999999', '', '', '', localtime, 'V', 247.96, 0, '', '', 0, 0, 'VD.ECF', 0);
INSERT INTO arqfec (numorc, ncupom, datecf, horecf, datorc, tiporc, tipo, nivel, codcli, condicoes, vrtotal, vrliquido, vrvista, totpec, codecf, codusuinc) SELECT numorc, ncupom, datecf, horecf, datorc, tiporc, tipo, nivel, codcli, condicoes, vrtotal, vrliquido, vrvista, totpec, codecf, codusuinc FROM arqorcusud WHERE numorc = :n;
INSERT INTO arqbai (numorc, codgru, codpro, nompro, qtdbai, valbai, valtot, item, tiporc, codbom, numaba, comple) SELECT numorc, codgru, codpro, nompro, qtdbai, valbai, valtot, item, tiporc, codbom, numaba, comple FROM arqorcusu WHERE numorc = :n;
DELETE FROM arqorcusud WHERE numorc = :n;
DELETE FROM arqorcusu WHERE numorc = :n;
COMMIT;
-- card payment
SELECT gradeorcamento, lancartefnocx, lancartefdocaut FROM sistema LIMIT 1;
SELECT nextval('gerar_idlantrans') AS t \gset
BEGIN;
SELECT datmov FROM arqpara LIMIT 1;
SELECT xNumTerminalNFCe FROM sistemamobile WHERE imei = 'IMEI1' LIMIT 1;
SELECT numcai FROM numeros LIMIT 1;
INSERT INTO arqtranstef (idlantrans, numorc, nomrede, datmov, numparc, valtransacao, numaut, numecf, numcai, codusu) VALUES (:t, :n, 'VISA CREDITO', current_date, 3, 247.92, '123456789', '001', 1, 1);
SELECT codforpg FROM arqconveniosredes WHERE nomrede = 'VISACREDITO';
SELECT codforpg, desforpg, tipdebcre, codclir, codforpgcartaoparcelado FROM arqforpg WHERE codforpg = '003';
SELECT codcnv, nomcnv, FormaVencimentoCre, DiasCre FROM arqconvenios WHERE codcnv = '000100';
SELECT nextval('gerar_nsudoccnv') AS d1 \gset
INSERT INTO arqdocconvenios (nsudoccnv, codcnv, nomcnv, codforpg, tipdoc, numdoc, datmov, datven, valdoc, numorc, numparc) VALUES (:d1, '000100', 'CIELO', '003', 'CA', '1234567/1', current_date, current_date + 30, 82.64, :n, 3);
INSERT INTO anoentconvenios (nsudoccnv, codcnv, nomcnv, codforpg, tipdoc, numdoc, datmov, datven, valdoc, numorc, numparc) VALUES (:d1, '000100', 'CIELO', '003', 'CA', '1234567/1', current_date, current_date + 30, 82.64, :n, 3);
SELECT nextval('gerar_nsudoccnv') AS d2 \gset
INSERT INTO arqdocconvenios (nsudoccnv, codcnv, nomcnv, codforpg, tipdoc, numdoc, datmov, datven, valdoc, numorc, numparc) VALUES (:d2, '000100', 'CIELO', '003', 'CA', '1234567/2', current_date, current_date + 60, 82.64, :n, 3);
INSERT INTO anoentconvenios (nsudoccnv, codcnv, nomcnv, codforpg, tipdoc, numdoc, datmov, datven, valdoc, numorc, numparc) VALUES (:d2, '000100', 'CIELO', '003', 'CA', '1234567/2', current_date, current_date + 60, 82.64, :n, 3);
SELECT nextval('gerar_nsudoccnv') AS d3 \gset
INSERT INTO arqdocconvenios (nsudoccnv, codcnv, nomcnv, codforpg, tipdoc, numdoc, datmov, datven, valdoc, numorc, numparc) VALUES (:d3, '000100', 'CIELO', '003', 'CA', '1234567/3', current_date, current_date + 90, 82.64, :n, 3);
INSERT INTO anoentconvenios (nsudoccnv, codcnv, nomcnv, codforpg, tipdoc, numdoc, datmov, datven, valdoc, numorc, numparc) VALUES (:d3, '000100', 'CIELO', '003', 'CA', '1234567/3', current_date, current_date + 90, 82.64, :n, 3);
COMMIT;
