// Status texts of the quote client that reach the host in GBK. Each is written as byte escapes
// so that the encoding is visible; the comment above each gives the readable text. Texts not in
// this file are UTF-8 and are written as such where they are used.
#pragma once

namespace luvo {

// "接口已经启动不可以在设置参数了"
inline constexpr char kGbkRefusedRunning[] =
    "\xbd\xd3\xbf\xda\xd2\xd1\xbe\xad\xc6\xf4\xb6\xaf\xb2\xbb\xbf\xc9\xd2\xd4\xd4\xda\xc9\xe8\xd6\xc3\xb2\xce\xca\xfd"
    "\xc1\xcb";
// "[回调线程%04x]启动成功"
inline constexpr char kGbkCallbackStarted[] = "[\xbb\xd8\xb5\xf7\xcf\xdf\xb3\xcc%04x]\xc6\xf4\xb6\xaf\xb3\xc9\xb9\xa6";
// "信息：(nRet = %d )%s "
inline constexpr char kGbkInfoDebug[] = "\xd0\xc5\xcf\xa2\xa3\xba(nRet = %d )%s ";
// "连接地址[%s:%d]%s"
inline constexpr char kGbkConnAddrFailed[] = "\xc1\xac\xbd\xd3\xb5\xd8\xd6\xb7[%s:%d]%s";
// "连接地址[%s:%d] 登陆异常"
inline constexpr char kGbkConnAddrLoginError[] =
    "\xc1\xac\xbd\xd3\xb5\xd8\xd6\xb7[%s:%d] \xb5\xc7\xc2\xbd\xd2\xec\xb3\xa3";
// "地址[%s:%d]连接成功"
inline constexpr char kGbkAddrConnected[] = "\xb5\xd8\xd6\xb7[%s:%d]\xc1\xac\xbd\xd3\xb3\xc9\xb9\xa6";
// "[%s 接收线程%04x]启动成功"
inline constexpr char kGbkRecvStarted[] = "[%s \xbd\xd3\xca\xd5\xcf\xdf\xb3\xcc%04x]\xc6\xf4\xb6\xaf\xb3\xc9\xb9\xa6";
// "[接收线程%04x]退出"
inline constexpr char kGbkRecvExited[] = "[\xbd\xd3\xca\xd5\xcf\xdf\xb3\xcc%04x]\xcd\xcb\xb3\xf6";
// "接收地址[%s:%d]数据"
inline constexpr char kGbkRecvAddrData[] = "\xbd\xd3\xca\xd5\xb5\xd8\xd6\xb7[%s:%d]\xca\xfd\xbe\xdd";
// "地址[%s:%d]连接断开,正重连中。。。。。。"
inline constexpr char kGbkAddrLostReconnecting[] =
    "\xb5\xd8\xd6\xb7[%s:%d]\xc1\xac\xbd\xd3\xb6\xcf\xbf\xaa,"
    "\xd5\xfd\xd6\xd8\xc1\xac\xd6\xd0\xa1\xa3\xa1\xa3\xa1\xa3\xa1\xa3\xa1\xa3\xa1\xa3";
// "重连地址[%s:%d]成功"
inline constexpr char kGbkReconnected[] = "\xd6\xd8\xc1\xac\xb5\xd8\xd6\xb7[%s:%d]\xb3\xc9\xb9\xa6";
// "地址[%s:%d]断开数据接收[%s]"
inline constexpr char kGbkRecvBroken[] = "\xb5\xd8\xd6\xb7[%s:%d]\xb6\xcf\xbf\xaa\xca\xfd\xbe\xdd\xbd\xd3\xca\xd5[%s]";
// "连接失败，接收线程退出"
inline constexpr char kGbkGiveUp[] =
    "\xc1\xac\xbd\xd3\xca\xa7\xb0\xdc\xa3\xac\xbd\xd3\xca\xd5\xcf\xdf\xb3\xcc\xcd\xcb\xb3\xf6";
// "查询连接地址[%s:%d]超时"
inline constexpr char kGbkQueryConnTimeout[] =
    "\xb2\xe9\xd1\xaf\xc1\xac\xbd\xd3\xb5\xd8\xd6\xb7[%s:%d]\xb3\xac\xca\xb1";
// "查询连接地址[%s:%d]%s"
inline constexpr char kGbkQueryConnFailed[] = "\xb2\xe9\xd1\xaf\xc1\xac\xbd\xd3\xb5\xd8\xd6\xb7[%s:%d]%s";
// "查询连接地址[%s:%d]错误"
inline constexpr char kGbkQueryConnError[] = "\xb2\xe9\xd1\xaf\xc1\xac\xbd\xd3\xb5\xd8\xd6\xb7[%s:%d]\xb4\xed\xce\xf3";

}  // namespace luvo
