# The schema scripts built into the program (for `--check`): a generated source that holds their
# text. Configuring runs again whenever a script changes, so the program never checks against
# an older copy.
set(NFCE_SCHEMA_SCRIPTS ${CMAKE_SOURCE_DIR}/db/erp.sql ${CMAKE_SOURCE_DIR}/db/fe.sql)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${NFCE_SCHEMA_SCRIPTS}
  ${CMAKE_SOURCE_DIR}/server/schema_sql.cpp.in)
file(READ ${CMAKE_SOURCE_DIR}/db/erp.sql NFCE_ERP_SCHEMA_SQL)
file(READ ${CMAKE_SOURCE_DIR}/db/fe.sql NFCE_FE_SCHEMA_SQL)
foreach(text IN ITEMS "${NFCE_ERP_SCHEMA_SQL}" "${NFCE_FE_SCHEMA_SQL}")
  string(FIND "${text}" ")nfce_sql\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "a schema script holds the text )nfce_sql\" that ends the embedded copy")
  endif()
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/server/schema_sql.cpp.in ${CMAKE_BINARY_DIR}/generated/schema_sql.cpp @ONLY)
set(NFCE_SCHEMA_SQL_SOURCE ${CMAKE_BINARY_DIR}/generated/schema_sql.cpp)
