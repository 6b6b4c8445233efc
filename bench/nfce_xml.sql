-- The reads of the XML of an authorised document of 20 items (GET /api/nfce/3000001/3000001), as
-- the server runs them, for pgbench.
SELECT xnomempresa, xendemp, xbaiemp, xmunemp, xestemp, xfonemp, xcnpjemp, xinsemp, xcepemp, gradeorcamento, tipmainmenu, lancartefnocx, lancartefdocaut, xhabcondicial, xnivel, xpermitirprecosuperirdonivel, xtravarestoqueneg, xatucadastrocliprazo, xliberarclienteorcam, xdavcalcdevlimite, verclidesatualizado, xhabctb, codplaest FROM sistema LIMIT 1;
SELECT * FROM arqnfc WHERE numorc = 3000001 AND COALESCE(nfestatus, '') <> 'C' AND numctr = 3000001 LIMIT 1;
SELECT * FROM arqemitentes LIMIT 1;
SELECT * FROM arqnfcitens WHERE numctr = 3000001;
SELECT * FROM arqnfcpagamentos WHERE numctr = 3000001;
SELECT codforpg, valpago FROM arqfecpagamentos WHERE numorc = 3000001 ORDER BY id;
