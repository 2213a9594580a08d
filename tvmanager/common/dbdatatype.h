// Column type codes and bind kinds of the process manager's database layer, and the
// code-to-name table built at start-up.
#pragma once

#include <map>
#include <string>

enum ETVType {
    NTBSTRINGBIND = 1,
    CHARBIND = 2,
    STRINGBIND = 3,
    VARYCHARBIND = 4,
    INTBIND = 5,
    TINYBIND = 6,
    SMALLBIND = 7,
    BITBIND = 8,
    NUMERICBIND = 9,
    DECIMALBIND = 10,
    FLT8BIND = 11,
    FLT4BIND = 12,
    BINARYBIND = 13,
    SMALLDATETIMEBIND = 14,
    DATETIMEBIND = 15,
};

enum EDBTYPE {
    DTCHAR = 1,
    DTVARCHAR = 1043,
    DTTEXT = 1044,
    DTINTN = 1045,
    DTINT1 = 1046,
    DTINT2 = 1047,
    DTINT4 = 1048,
    DTINT8 = 1049,
    DTFLT4 = 1050,
    DTFLT8 = 1051,
    DTDATETIME = 1052,
    DTBIT = 1053,
    DTIMAGE = 1054,
    DTMONEY4 = 1055,
    DTMONEY = 1056,
    DTDATETIME4 = 1057,
    DTBINARY = 1058,
    DTVARBINARY = 1059,
    DTNUMERIC = 1060,
    DTDECIMAL = 1061,
    DTFLTN = 1062,
    DTMONEYN = 1063,
    DTDATETIMN = 1064,
};

extern std::map<int, std::string> gdbPostgresType;

// Fills gdbPostgresType; both programs call it once at start-up.
void MakePostgresTypeInformation();
