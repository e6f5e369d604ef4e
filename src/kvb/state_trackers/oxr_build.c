// Keeps the library non-empty while its folder fills.
typedef int hvn_oxr_build_unit;
