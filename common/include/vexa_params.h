/* Named numbers of the packet and business-program interfaces, usable from C and C++. */
#ifndef VEXA_PARAMS_H
#define VEXA_PARAMS_H

/* Ids of GetSystemParam / SetSystemParam: packet-header fields (the packet library reads and
 * writes 0..13 and the size mode 14; the business-program runtime reads 0..12 except 5). */
enum VEXA_SystemParam {
  VEXA_PARAM_ORIGINAL_NODE = 0,
  VEXA_PARAM_ADAPTER_ADDRESS = 1,
  VEXA_PARAM_CONNECTION_ID = 2,
  VEXA_PARAM_SERIAL = 3,
  VEXA_PARAM_USERNAME = 4,
  VEXA_PARAM_PACKAGE_TYPE = 5,
  VEXA_PARAM_SERVICE_NAME = 6,
  VEXA_PARAM_RESERVED = 7,
  VEXA_PARAM_DEST_NODE = 8,
  VEXA_PARAM_VERSION = 9,
  VEXA_PARAM_PACKAGE_TYPE_EXTEND = 10,
  VEXA_PARAM_PASSWORD = 11,
  VEXA_PARAM_SEND_NODE = 12,
  VEXA_PARAM_RETURN_CODE = 13,
  VEXA_PARAM_SIZE_MODE = 14 /* packet library only: piece size 4, 8 or 32 (KB), else 0 */
};

/* Size modes (system parameter 14, the queue connection's "bodysize"): the size of the pieces a
 * packet is cut into for transport. 0 is taken as 32 KB. */
enum VEXA_SizeMode { VEXA_SIZE_MODE_4K = 4, VEXA_SIZE_MODE_8K = 8, VEXA_SIZE_MODE_32K = 32 };

/* Orientations of RsFetchRowScroll. */
enum VEXA_FetchOrientation {
  VEXA_FETCH_NEXT = 1,
  VEXA_FETCH_FIRST = 2,
  VEXA_FETCH_LAST = 3,
  VEXA_FETCH_PRIOR = 4,
  VEXA_FETCH_ABSOLUTE = 5, /* offset: row number within the set, from 1 */
  VEXA_FETCH_RELATIVE = 6  /* offset: rows from the current one */
};

#endif
