// Keeps the library non-empty while its folders fill.
typedef int hvn_aux_build_unit;
