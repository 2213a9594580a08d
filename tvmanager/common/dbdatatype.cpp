#include "dbdatatype.h"

std::map<int, std::string> gdbPostgresType;

void MakePostgresTypeInformation()
{
    gdbPostgresType = {
        {DTCHAR, "DTCHAR"},         {DTVARCHAR, "DTCHAR"},     {DTTEXT, "DTTEXT"},
        {DTINTN, "DTINTN"},         {DTINT1, "DTINT1"},        {DTINT2, "DTINT2"},
        {DTINT4, "DTINT4"},         {DTINT8, "DTINT8"},        {DTFLT4, "DTFLT4"},
        {DTFLT8, "DTFLT8"},         {DTDATETIME, "DTDATETIME"}, {DTBIT, "DTBIT"},
        {DTIMAGE, "DTIMAGE"},       {DTMONEY4, "DTMONEY4"},    {DTMONEY, "DTMONEY"},
        {DTDATETIME4, "DTDATETIME4"}, {DTBINARY, "DTBINARY"},  {DTVARBINARY, "DTVARBINARY"},
        {DTNUMERIC, "DTNUMERIC"},   {DTDECIMAL, "DTDECIMAL"},  {DTFLTN, "DTFLTN"},
        {DTMONEYN, "DTMONEYN"},     {DTDATETIMN, "DTDATETIMN"},
    };
}
