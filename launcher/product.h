// The product's name, company and versions, compiled into each launcher from
// the same values that fill its version block.
#pragma once

extern "C" const wchar_t travek_product_name[];
extern "C" const wchar_t travek_company_name[];
extern "C" const wchar_t travek_file_version[];
extern "C" const wchar_t travek_product_version[];
