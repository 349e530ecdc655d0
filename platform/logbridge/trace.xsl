<?xml version="1.0" encoding="UTF-8"?>
<!-- Renders a trace log as an HTML table, one row per record, coloured by level: red from 800,
     blue from 601 to 799, black below. The log viewer reads its columns from this sheet: the
     header cells of the "/" template and the value cells of the "record" template pair up in
     order, and the "h1" of the "info" template is its window title. Keep each row's cells free
     of text between them, and keep the "record" template after the "/" template. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8" indent="no"/>
<xsl:template match="/">
<html>
<head>
<title>Logbridge Trace</title>
<style type="text/css">
body { font-family: sans-serif; font-size: 10pt; }
table { border-collapse: collapse; }
th { text-align: left; background-color: #E0E0E0; }
td, th { border: 1px solid #A0A0A0; padding: 2px 6px; vertical-align: top; }
td.message { white-space: pre-wrap; }
tr.severity0 td { color: #000000; }
tr.severity1 td { color: #0000FF; }
tr.severity2 td { color: #FF0000; }
</style>
</head>
<body>
<xsl:apply-templates select="Trace/info"/>
<table>
<tr><th>Timestamp</th><th>Level</th><th>Message</th><th>HRESULT</th><th>File</th><th>Line #</th><th>Thread</th></tr>
<xsl:apply-templates select="Trace/record"/>
</table>
</body>
</html>
</xsl:template>
<xsl:template match="info">
<h1>Logbridge Trace</h1>
<h3>Module - <xsl:value-of select="@ModuleName"/> -- version <xsl:value-of select="@ModuleVersion"/></h3>
</xsl:template>
<xsl:template match="record">
<tr class="severity{number(number(@level) &gt;= 799.5) + number(number(@level) &gt; 600.5)}"><td><xsl:value-of select="@time"/></td><td><xsl:value-of select="@level"/></td><td class="message"><xsl:value-of select="message"/></td><td><xsl:value-of select="HRESULT"/></td><td><xsl:value-of select="@file"/></td><td><xsl:value-of select="@line"/></td><td><xsl:value-of select="@thread"/></td></tr>
</xsl:template>
</xsl:stylesheet>
