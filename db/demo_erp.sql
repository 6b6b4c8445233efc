-- Demo data of the ERP database: a fuel station with a convenience shop.
SET client_min_messages = warning;

INSERT INTO sistema (xnomempresa, xendemp, xbaiemp, xmunemp, codmun, xestemp, xfonemp, xcnpjemp,
    xinsemp, xcepemp, gradeorcamento, tipmainmenu, lancartefnocx, lancartefdocaut, xhabcondicial,
    xnivel, xpermitirprecosuperirdonivel, xdavarredondapar, xdavarredondapardec, xtravarestoqueneg,
    xatucadastrocliprazo, xliberarclienteorcam, xdavcalcdevlimite, verclidesatualizado, xhabctb,
    codplaest, codplaestalmoxarifado, codplaestfalta, codplaestsobra)
VALUES ('AUTO POSTO BOA VIAGEM LTDA', 'AV. BRASIL, 1500', 'CENTRO', 'CAMPINAS', '3509502', 'SP',
    '(19) 3232-1000', '12.345.678/0001-90', '244.123.456.789', '13010-000', 'POSTO', 1, 'S', 'N',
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
