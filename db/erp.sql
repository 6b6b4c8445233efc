-- The ERP database: the tables and columns this server reads and writes, with the types of a
-- long-lived installation (fixed-width codes, numeric(15,4) money). Keys only where the data
-- implies them; the server relies on no default of its own here.
SET client_min_messages = warning;

-- Settings --------------------------------------------------------------------------------------
CREATE TABLE sistema (
    xnomempresa varchar(60),
    xendemp varchar(60),
    xbaiemp varchar(40),
    xmunemp varchar(40),
    codmun char(7),
    xestemp char(2),
    xfonemp varchar(20),
    xcnpjemp varchar(18),
    xinsemp varchar(20),
    xcepemp varchar(9),
    gradeorcamento varchar(10),
    tipmainmenu integer,
    lancartefnocx char(1),
    lancartefdocaut char(1),
    xhabcondicial char(1),
    xnivel char(1),
    xpermitirprecosuperirdonivel char(1),
    xdavarredondapar char(1),
    xdavarredondapardec integer,
    xtravarestoqueneg char(1),
    xatucadastrocliprazo integer,
    xliberarclienteorcam char(1),
    xdavcalcdevlimite char(1),
    verclidesatualizado char(1),
    xhabctb char(1),
    codplaest varchar(20),
    codplaestalmoxarifado varchar(20),
    codplaestfalta varchar(20),
    codplaestsobra varchar(20)
);

CREATE TABLE senhas (
    senhamaster varchar(20),
    iniciar18 varchar(20),
    iniciar64 varchar(20)
);

CREATE TABLE sistemamobile (
    id serial PRIMARY KEY,
    descricao varchar(60),
    imei varchar(40),
    acessomobile char(1),
    codusu integer,
    data timestamp,
    hora varchar(8),
    ativo char(1),
    "xNumTerminalNFCe" varchar(3),
    corform varchar(20),
    cortituloform varchar(20)
);
CREATE INDEX sistemamobile_imei ON sistemamobile (imei);

-- The movement date: one row.
CREATE TABLE arqpara (
    datmov date
);

-- Users and device access --------------------------------------------------------------------
CREATE TABLE arqmotoristas (
    id serial PRIMARY KEY,
    nommot varchar(60)
);

CREATE TABLE arqusuarios (
    codusu integer PRIMARY KEY,
    nomusu varchar(40),
    senusu varchar(20),
    habsgc boolean,
    habsiscai boolean,
    haborcam boolean,
    blqfechavenda boolean,
    ajuregponto boolean,
    libcliblq boolean,
    libdesven boolean,
    xhabeditarprecocliente boolean,
    veroutroscx char(1),
    xperabrircaixa boolean,
    xhablibdevaposdias boolean,
    naoversaldocaixa boolean,
    ususuper char(1),
    usubloq char(1),
    id serial,
    acessomobile char(1),
    mantertreeviewvisivel char(1),
    grauadministrativo integer,
    idfun integer,
    senusumd5 varchar(32),
    codven char(3),
    xlibacessocontabanco char(1),
    idimportacao integer,
    idempusu integer,
    xtempobloqueiosistema integer,
    gestorestoque char(1),
    xperemitirnf char(1),
    codbarlib varchar(20),
    ctrsenlib varchar(20),
    idmotorista integer
);

CREATE TABLE monacessomobile (
    imei varchar(40),
    codusu integer,
    data timestamp,
    hora varchar(8)
);

CREATE TABLE tblogacessos (
    id serial PRIMARY KEY,
    tipacesso char(1),
    codusu integer,
    data date,
    maquina varchar(60),
    sistema varchar(20),
    ipmaquina varchar(40),
    numterminal integer,
    hora varchar(8)
);

-- NFC-e documents (status) ---------------------------------------------------------------------
CREATE TABLE arqnfc (
    numctr serial PRIMARY KEY,
    numorc integer,
    nfestatus char(1)
);
CREATE INDEX arqnfc_numorc ON arqnfc (numorc);

-- Identifier sequences ---------------------------------------------------------------------------
CREATE SEQUENCE gerar_numos;
CREATE SEQUENCE gerar_numdav;
CREATE SEQUENCE arqdavitens_iditemdav_seq;
CREATE SEQUENCE gerar_idlantrans;
CREATE SEQUENCE gerar_nsudoccnv;
CREATE SEQUENCE arqlanctb_id_seq;
