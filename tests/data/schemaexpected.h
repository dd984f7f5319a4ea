// The version-14 schema as an SQLite database must hold it, written out from
// the schema's table descriptions (not from the schema code), in the line
// form of ReadSqliteSchema.
#pragma once

#include <string>
#include <vector>

namespace QvTest {

/** timezoneDefault and offsetDefault are the dflt_value texts that the
 *  version-7 step gave Location.Timezone and DeviceLogs.offsetFromUTC;
 *  resultLimitType is "VARCHAR(32)" for a database this software created
 *  and the older width for one made before. */
inline std::vector<std::string> ExpectedSqliteSchemaV14(const std::string &timezoneDefault,
                                                        const std::string &offsetDefault,
                                                        const std::string &resultLimitType = "VARCHAR(32)")
{
    return {
        "DeviceConfigs col DevicesID INTEGER nn=1 default=<null> pk=1",
        "DeviceConfigs col LocationID INTEGER nn=0 default=<null> pk=2",
        "DeviceConfigs col DeviceName VARCHAR(100) nn=0 default=<null> pk=0",
        "DeviceConfigs col HostName VARCHAR(100) nn=0 default=<null> pk=0",
        "DeviceConfigs col Disabled BOOLEAN nn=0 default=0 pk=0",
        "DeviceConfigs fk DevicesID -> Devices.DevicesID delete=CASCADE update=CASCADE",
        "DeviceConfigs fk LocationID -> Location.LocationID delete=CASCADE update=CASCADE",
        "DeviceConfigs index DeviceConfigs_DeviceName_Index (DeviceName,DevicesID)",
        "DeviceConfigs index DeviceConfigs_LocationID_Index (LocationID,DevicesID)",
        "DeviceConfigs unique (DevicesID)",
        "DeviceConfigs unique (DevicesID,LocationID)",

        "DeviceImages col DeviceImagesID INTEGER nn=1 default=<null> pk=1",
        "DeviceImages col DeviceLogsID INTEGER nn=1 default=<null> pk=0",
        "DeviceImages col imageNo INTEGER nn=1 default=<null> pk=0",
        "DeviceImages col filename VARCHAR(100) nn=0 default=<null> pk=0",
        "DeviceImages col data BLOB nn=0 default=<null> pk=0",
        "DeviceImages fk DeviceLogsID -> DeviceLogs.DeviceLogsID delete=CASCADE update=CASCADE",
        "DeviceImages index DeviceImages_DeviceLogsID_Index (DeviceLogsID)",

        "DeviceLogs col DeviceLogsID INTEGER nn=1 default=<null> pk=1",
        "DeviceLogs col DevicesID INTEGER nn=1 default=<null> pk=0",
        "DeviceLogs col recordNo INTEGER nn=1 default=-1 pk=0",
        "DeviceLogs col date DATE nn=1 default=<null> pk=0",
        "DeviceLogs col time TIME nn=1 default=<null> pk=0",
        "DeviceLogs col serial VARCHAR(10) nn=1 default=<null> pk=0",
        "DeviceLogs col type VARCHAR(100) nn=1 default=<null> pk=0",
        "DeviceLogs col outcome VARCHAR(100) nn=0 default=<null> pk=0",
        "DeviceLogs col result VARCHAR(100) nn=0 default=<null> pk=0",
        "DeviceLogs col firstName VARCHAR(600) nn=0 default=<null> pk=0",
        "DeviceLogs col lastName VARCHAR(100) nn=0 default=<null> pk=0",
        "DeviceLogs col imageName1 VARCHAR(100) nn=0 default=<null> pk=0",
        "DeviceLogs col imageName2 VARCHAR(100) nn=0 default=<null> pk=0",
        "DeviceLogs col imageName3 VARCHAR(100) nn=0 default=<null> pk=0",
        "DeviceLogs col offsetFromUTC INTEGER nn=1 default=" + offsetDefault + " pk=0",
        "DeviceLogs fk DevicesID -> Devices.DevicesID delete=CASCADE update=CASCADE",
        "DeviceLogs index DeviceLogs_DateCover_Index (date,time,DeviceLogsID,type,result,serial,outcome,firstName,lastName,DevicesID)",
        "DeviceLogs index DeviceLogs_DateTime_Index (date,time)",
        "DeviceLogs index DeviceLogs_DateTypeResult_Index (date,type,result)",
        "DeviceLogs index DeviceLogs_DevicesID_DateTime_Index (DevicesID,date,time)",
        "DeviceLogs index DeviceLogs_DevicesID_Index (DevicesID)",
        "DeviceLogs index DeviceLogs_FirstNameOrder_Index (firstName,DeviceLogsID,date,type)",
        "DeviceLogs index DeviceLogs_LastNameOrder_Index (lastName,DeviceLogsID,date,type)",
        "DeviceLogs index DeviceLogs_OutcomeOrder_Index (outcome,DeviceLogsID,date,type)",
        "DeviceLogs index DeviceLogs_ResultOrder_Index (<null>,DeviceLogsID,date,type)",
        "DeviceLogs index DeviceLogs_Result_Index (result)",
        "DeviceLogs index DeviceLogs_SerialOrder_Index (serial,DeviceLogsID,date,type)",
        "DeviceLogs index DeviceLogs_Serial_Index (serial)",
        "DeviceLogs index DeviceLogs_TypeDate_Index (type,date,result)",
        "DeviceLogs index DeviceLogs_TypeOrder_Index (type,DeviceLogsID,date)",
        "DeviceLogs trigger DeviceLogsSearch_Delete",
        "DeviceLogs trigger DeviceLogsSearch_Insert",
        "DeviceLogs trigger DeviceLogsSearch_Update",

        "Devices col DevicesID INTEGER nn=1 default=<null> pk=1",
        "Devices col serial VARCHAR(10) nn=1 default=<null> pk=0",
        "Devices col connected BOOLEAN nn=1 default=<null> pk=0",
        "Devices col lastUpdated DATETIME nn=0 default=<null> pk=0",
        "Devices col syncing BOOLEAN nn=0 default=0 pk=0",
        "Devices col State INTEGER nn=0 default=0 pk=0",
        "Devices col Status TEXT nn=0 default=<null> pk=0",
        "Devices col Diagnostics TEXT nn=0 default=<null> pk=0",
        "Devices col Network TEXT nn=0 default=<null> pk=0",
        "Devices col lastLogRecord TEXT nn=0 default=<null> pk=0",
        "Devices unique (serial)",

        "EmailConfig col EmailConfigID INTEGER nn=1 default=<null> pk=1",
        "EmailConfig col fromAddress VARCHAR(256) nn=0 default=<null> pk=0",
        "EmailConfig col toAddresses TEXT nn=0 default=<null> pk=0",
        "EmailConfig col SMSAddress TEXT nn=0 default=<null> pk=0",
        "EmailConfig col subject TEXT nn=0 default=<null> pk=0",
        "EmailConfig col message TEXT nn=0 default=<null> pk=0",
        "EmailConfig col resultLimit " + resultLimitType + " nn=1 default='0.05' pk=0",
        "EmailConfig col Name VARCHAR(100) nn=0 default=<null> pk=0",

        "EventLog col EventLogID INTEGER nn=1 default=<null> pk=1",
        "EventLog col timeStamp DATETIME nn=1 default=<null> pk=0",
        "EventLog col serial VARCHAR(10) nn=0 default=<null> pk=0",
        "EventLog col event TEXT nn=0 default=<null> pk=0",
        "EventLog col type VARCHAR(20) nn=0 default=<null> pk=0",
        "EventLog index EventLog_TimeStamp_Index (timeStamp)",

        "Info col InfoID INTEGER nn=1 default=1 pk=1",
        "Info col dbVersion INTEGER nn=1 default=1 pk=0",
        "Info col heartbeat DATETIME nn=1 default=<null> pk=0",
        "Info col errorMessage TEXT nn=0 default=<null> pk=0",
        "Info col restrictUtility BOOLEAN nn=0 default=0 pk=0",
        "Info col dbSoftwareMinimum INTEGER nn=1 default=5 pk=0",
        "Info col ServerState VARCHAR(100) nn=0 default=<null> pk=0",

        "Location col LocationID INTEGER nn=1 default=<null> pk=1",
        "Location col name VARCHAR(100) nn=0 default=<null> pk=0",
        "Location col EmailConfigID INTEGER nn=0 default=<null> pk=0",
        "Location col Timezone VARCHAR(100) nn=0 default=" + timezoneDefault + " pk=0",
        "Location col NotificationConfigID INTEGER nn=0 default=<null> pk=0",
        "Location col DefaultConfig BOOLEAN nn=0 default=<null> pk=0",
        "Location fk EmailConfigID -> EmailConfig.EmailConfigID delete=RESTRICT update=RESTRICT",
        "Location fk NotificationConfigID -> NotificationConfig.NotificationConfigID delete=RESTRICT update=RESTRICT",
        "Location index Location_Name_Index (name)",

        "NotificationConfig col NotificationConfigID INTEGER nn=1 default=<null> pk=1",
        "NotificationConfig col name VARCHAR(100) nn=0 default=<null> pk=0",
        "NotificationConfig col url VARCHAR(2048) nn=0 default=<null> pk=0",
        "NotificationConfig col method VARCHAR(100) nn=0 default=<null> pk=0",
        "NotificationConfig col headers TEXT nn=0 default=<null> pk=0",
        "NotificationConfig col message TEXT nn=0 default=<null> pk=0",
        "NotificationConfig col resultLimit VARCHAR(32) nn=1 default='0.05' pk=0",
        "NotificationConfig col alwaysSend BOOLEAN nn=1 default=0 pk=0",
        "NotificationConfig unique (name)",

        "DeviceLogsSearch virtual (serial,type,outcome,result,firstName,lastName)",
    };
}

} // namespace QvTest
