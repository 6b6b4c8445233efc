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
    codecf varchar(3)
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
    precus numeric(15,4),
    PRIMARY KEY (codgru, codpro)
);

CREATE TABLE posto_wfuel (
    pausarcaptura char(1)
);
