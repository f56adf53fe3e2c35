/* Read before every file of the generated codecs. The runtime's own debug
 * messages are compiled as a function that does nothing, but its arguments
 * are still evaluated: each tag written or checked is formatted into text
 * (ber_tlv_tag_string, an snprintf) only to be thrown away. As a macro that
 * expands to nothing, the arguments are never computed. */
#ifndef HALVANE_ASN_DEBUG_OFF_H
#define HALVANE_ASN_DEBUG_OFF_H
#define ASN_DEBUG(...) ((void)0)
#endif
