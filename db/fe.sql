-- The fiscal front end's local database at a fuel station: pump fills, pumps, tanks, its own
-- product register and the pump-automation settings.
SET client_min_messages = warning;

CREATE TABLE arqabastecidas (
    numaba integer PRIMARY KEY,
    codbom char(3),
    datmov date,
    hora varchar(8),
    numcai integer,
    numorc integer,
    qtdlit numeric(15,3),
    sel char(1),
    leiini numeric(15,3),
    leifin numeric(15,3),
    codecf varchar(3),
    numabaori integer,
    residual numeric(15,3),
    cancelado char(1),
    manual char(1),
    contingencia char(1),
    numnf integer,
    modnf varchar(2),
    serienf integer,
    datnf date
);

-- Fills that went into a coupon.
CREATE TABLE anoabastecidas (
    numaba integer PRIMARY KEY,
    codbom char(3),
    datmov date,
    hora varchar(8),
    numcai integer,
    numorc integer,
    qtdlit numeric(15,3),
    sel char(1),
    numabaori integer,
    leiini numeric(15,3),
    leifin numeric(15,3),
    residual numeric(15,3),
    cancelado char(1),
    manual char(1),
    contingencia char(1),
    numnf integer,
    modnf varchar(2),
    serienf integer,
    datnf date,
    codecf varchar(3)
);

-- What the pump console shows for each fill.
CREATE TABLE arqconsole (
    numaba integer PRIMARY KEY,
    numseriecf varchar(20),
    datecf date,
    horecf varchar(6),
    ncupom varchar(10),
    codecf varchar(3),
    numorc integer,
    status varchar(20)
);

-- Recorded discontinuities of the pumps' totaliser readings.
CREATE TABLE posto_descontinuidade (
    id serial PRIMARY KEY,
    codbom char(3),
    leiant numeric(15,3),
    leiatu numeric(15,3),
    datmov date,
    motivo varchar(120)
);

-- The front end's own sale counter.
CREATE TABLE arqnumeros (
    numorc integer
);

CREATE TABLE arqbombas (
    codbom char(3) PRIMARY KEY,
    codtan char(3),
    prebomba numeric(15,4),
    tippreco char(1),
    codbompaf varchar(3),
    codbicpaf varchar(3)
);

CREATE TABLE arqtanques (
    codtan char(3) PRIMARY KEY,
    codgru char(4),
    codpro char(6),
    nompro varchar(60)
);

CREATE TABLE arqest (
    codgru char(4),
    codpro char(6),
    nompro varchar(60),
    codsub varchar(10),
    codmar varchar(10),
    numfab varchar(30),
    codfis varchar(10),
    simbtot varchar(3),
    estatu numeric(15,3),
    precom numeric(15,4),
    precus numeric(15,4),
    precus2 numeric(15,4),
    preven numeric(15,4),
    pnivel2 numeric(15,4),
    pnivel3 numeric(15,4),
    pnivel4 numeric(15,4),
    ipi numeric(15,4),
    frete numeric(15,4),
    subtri numeric(15,4),
    outros numeric(15,4),
    cusope numeric(15,4),
    percusmed numeric(15,4),
    impfed numeric(15,4),
    comvendas numeric(15,4),
    comterceiros numeric(15,4),
    encven numeric(15,4),
    precusmed numeric(15,4),
    percomvista numeric(15,4),
    percomprazo numeric(15,4),
    icms numeric(15,4),
    alqredicms numeric(15,4),
    PRIMARY KEY (codgru, codpro)
);

CREATE TABLE posto_wfuel (
    pausarcaptura char(1)
);
