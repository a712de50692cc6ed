-- Deployment seed: the rows the service expects to exist but never creates. Safe to load again:
-- an existing row is left exactly as it is (ON DUPLICATE KEY UPDATE of the key to itself), so
-- texts edited in the back office survive a reload. No administrator and no withdrawal PIN are
-- seeded: the service creates the first administrator and seeds the default PIN itself.

SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

-- Loan product: limits, offered terms and the fee rate (percent of the principal) per term.
INSERT INTO CONFIG_LOAN (L_ID, MIN_AMOUNT, MAX_AMOUNT, RATE, FEE_RATES, REPAYMENT_DAY, ALLOW_MONTH, DEF_MONTH, DEF_AMOUNT)
VALUES ('1', 1000, 50000, '0.6', '{"3":0.3,"6":0.6,"12":1.2}', '30', '3,6,12', '6', 5000)
ON DUPLICATE KEY UPDATE L_ID = L_ID;

-- Promotion settings: switched off until configured, so channel visitors go to the outside path.
INSERT INTO CONFIG_SPREAD (ID, AREAS, STATUS, START_TIME, END_TIME, INSIDE_PATH, OUTSIDE_PATH, IOS_PATH, ANDROID_PATH)
VALUES ('1', NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL)
ON DUPLICATE KEY UPDATE ID = ID;

-- Customer-service contact.
INSERT INTO CONFIG_SERVICE (S_ID, SERVICE_URL, SERVICE_PHONE, SERVICE_TIME)
VALUES ('1', NULL, NULL, '09:00-21:00')
ON DUPLICATE KEY UPDATE S_ID = S_ID;

-- The three agreements: loan, service and authorisation.
INSERT INTO CONFIG_AGREEMENT (A_ID, A_NAME, A_CONTENT) VALUES
('1', '借款协议', '<p>借款人通过本平台申请借款，出借人根据借款人提交的资料审核后向借款人发放借款。借款人应按照还款计划按时足额还款。借款金额、期限、费用及还款计划以订单页面显示为准。</p>'),
('2', '服务协议', '<p>用户注册并使用本平台服务，即表示同意遵守本协议。平台为用户提供借款信息撮合及相关服务，用户应保证所提交资料真实、准确、完整，并妥善保管账户密码和提现密码。</p>'),
('3', '授权协议', '<p>为完成借款审核，用户授权平台收集、核验其身份信息、联系方式、工作信息及银行卡信息。上述信息仅用于借款审核与贷后管理，平台将依法保护用户的个人信息安全。</p>')
ON DUPLICATE KEY UPDATE A_ID = A_ID;

-- About text ('1'), banner ('2') and the guide entries (type 3).
INSERT INTO CONFIG_ABOUT (ABOUT_ID, ABOUT_TYPE, ABOUT_CONTENT) VALUES
('1', 1, '<p>我们致力于为用户提供安全、便捷、透明的小额借款服务。</p>'),
('2', 2, '<p>极速审核，快速到账</p>'),
('3', 3, '<p>第一步：使用手机号注册并登录账号。</p>'),
('4', 3, '<p>第二步：完善身份信息、基本信息和银行卡信息。</p>'),
('5', 3, '<p>第三步：提交借款申请，审核通过后签署合同并申请提现。</p>')
ON DUPLICATE KEY UPDATE ABOUT_ID = ABOUT_ID;

-- Status words of the order status codes in use: 1 new application, 2 approved (credits the
-- principal), 3 rejected, 6 withdrawal under way, and the further codes the back office uses.
INSERT INTO CONFIG_ORDER_WORDS (TIPS_ID, TIPS_NAME, TIPS_NAME_EN, TIPS_NAME_TW, TIPS_NAME_MS, TIPS_NAME_ES,
  LOAN_ORDER_CONTENT, LOAN_ORDER_CONTENT_EN, LOAN_ORDER_CONTENT_TW, LOAN_ORDER_CONTENT_MS, LOAN_ORDER_CONTENT_ES, DELETED) VALUES
('1', '审核中', 'Under review', '審核中', 'Dalam semakan', 'En revisión',
 '您的借款申请已提交，正在审核中，请耐心等待。',
 'Your loan application has been submitted and is under review. Please wait.',
 '您的借款申請已提交，正在審核中，請耐心等待。',
 'Permohonan pinjaman anda telah dihantar dan sedang disemak. Sila tunggu.',
 'Su solicitud de préstamo ha sido enviada y está en revisión. Por favor, espere.', 0),
('2', '审核通过', 'Approved', '審核通過', 'Diluluskan', 'Aprobado',
 '恭喜，您的借款申请已通过审核，借款金额已存入账户余额，请签署合同后申请提现。',
 'Congratulations, your loan has been approved. The amount has been added to your balance; please sign the contract and request a withdrawal.',
 '恭喜，您的借款申請已通過審核，借款金額已存入帳戶餘額，請簽署合同後申請提現。',
 'Tahniah, pinjaman anda telah diluluskan. Jumlah pinjaman telah dimasukkan ke baki akaun anda; sila tandatangani kontrak dan mohon pengeluaran.',
 'Enhorabuena, su préstamo ha sido aprobado. El importe se ha abonado a su saldo; firme el contrato y solicite el retiro.', 0),
('3', '审核未通过', 'Not approved', '審核未通過', 'Tidak diluluskan', 'No aprobado',
 '很抱歉，您的借款申请未通过审核。',
 'We are sorry, your loan application was not approved.',
 '很抱歉，您的借款申請未通過審核。',
 'Maaf, permohonan pinjaman anda tidak diluluskan.',
 'Lo sentimos, su solicitud de préstamo no ha sido aprobada.', 0),
('4', '账户冻结', 'Account frozen', '帳戶凍結', 'Akaun dibekukan', 'Cuenta congelada',
 '您的账户已被冻结，请联系客服处理。',
 'Your account has been frozen. Please contact customer service.',
 '您的帳戶已被凍結，請聯繫客服處理。',
 'Akaun anda telah dibekukan. Sila hubungi khidmat pelanggan.',
 'Su cuenta ha sido congelada. Póngase en contacto con atención al cliente.', 0),
('5', '提现失败', 'Withdrawal failed', '提現失敗', 'Pengeluaran gagal', 'Retiro fallido',
 '提现失败，资金已退回账户余额，请核对银行卡信息后重新提现。',
 'The withdrawal failed and the funds have been returned to your balance. Please check your bank card details and try again.',
 '提現失敗，資金已退回帳戶餘額，請核對銀行卡資訊後重新提現。',
 'Pengeluaran gagal dan dana telah dikembalikan ke baki akaun anda. Sila semak maklumat kad bank anda dan cuba lagi.',
 'El retiro ha fallado y los fondos se han devuelto a su saldo. Compruebe los datos de su tarjeta bancaria e inténtelo de nuevo.', 0),
('6', '提现中', 'Withdrawal in progress', '提現中', 'Pengeluaran sedang diproses', 'Retiro en curso',
 '转账申请已提交，预计15分钟内到账，请耐心等待...',
 'Your transfer request has been submitted and should arrive within 15 minutes. Please wait...',
 '轉帳申請已提交，預計15分鐘內到帳，請耐心等待...',
 'Permintaan pindahan anda telah dihantar dan dijangka tiba dalam masa 15 minit. Sila tunggu...',
 'Su solicitud de transferencia ha sido enviada y debería llegar en 15 minutos. Por favor, espere...', 0),
('7', '放款成功', 'Loan disbursed', '放款成功', 'Pinjaman telah dikeluarkan', 'Préstamo desembolsado',
 '借款已转入您的银行卡，请留意到账信息并按时还款。',
 'The loan has been transferred to your bank card. Please check your account and repay on time.',
 '借款已轉入您的銀行卡，請留意到帳資訊並按時還款。',
 'Pinjaman telah dipindahkan ke kad bank anda. Sila semak akaun anda dan bayar balik tepat pada masanya.',
 'El préstamo se ha transferido a su tarjeta bancaria. Compruebe su cuenta y pague a tiempo.', 0),
('8', '还款中', 'Repaying', '還款中', 'Dalam bayaran balik', 'En reembolso',
 '请按照还款计划按时还款。',
 'Please repay according to your repayment plan.',
 '請按照還款計劃按時還款。',
 'Sila bayar balik mengikut pelan bayaran balik anda.',
 'Por favor, pague según su plan de reembolso.', 0),
('9', '已结清', 'Settled', '已結清', 'Selesai dibayar', 'Liquidado',
 '您的借款已全部还清，感谢您的信任。',
 'Your loan has been fully repaid. Thank you for your trust.',
 '您的借款已全部還清，感謝您的信任。',
 'Pinjaman anda telah dibayar sepenuhnya. Terima kasih atas kepercayaan anda.',
 'Su préstamo ha sido pagado en su totalidad. Gracias por su confianza.', 0),
('10', '已逾期', 'Overdue', '已逾期', 'Tertunggak', 'Vencido',
 '您的借款已逾期，请尽快还款，以免影响您的信用记录。',
 'Your loan is overdue. Please repay as soon as possible to protect your credit record.',
 '您的借款已逾期，請盡快還款，以免影響您的信用記錄。',
 'Pinjaman anda telah tertunggak. Sila bayar secepat mungkin untuk melindungi rekod kredit anda.',
 'Su préstamo está vencido. Pague lo antes posible para proteger su historial crediticio.', 0),
('11', '银行卡信息错误', 'Bank card error', '銀行卡資訊錯誤', 'Maklumat kad bank salah', 'Datos bancarios incorrectos',
 '您的银行卡信息有误，请联系客服修改后重新提现。',
 'Your bank card details are incorrect. Please contact customer service to correct them, then withdraw again.',
 '您的銀行卡資訊有誤，請聯繫客服修改後重新提現。',
 'Maklumat kad bank anda tidak betul. Sila hubungi khidmat pelanggan untuk membetulkannya, kemudian buat pengeluaran semula.',
 'Los datos de su tarjeta bancaria son incorrectos. Contacte con atención al cliente para corregirlos y vuelva a retirar.', 0),
('12', '需补充资料', 'More information required', '需補充資料', 'Maklumat tambahan diperlukan', 'Se requiere más información',
 '您的申请需要补充资料，请联系客服。',
 'Your application needs additional information. Please contact customer service.',
 '您的申請需要補充資料，請聯繫客服。',
 'Permohonan anda memerlukan maklumat tambahan. Sila hubungi khidmat pelanggan.',
 'Su solicitud necesita información adicional. Póngase en contacto con atención al cliente.', 0),
('13', '已取消', 'Cancelled', '已取消', 'Dibatalkan', 'Cancelado',
 '该借款申请已取消。',
 'This loan application has been cancelled.',
 '該借款申請已取消。',
 'Permohonan pinjaman ini telah dibatalkan.',
 'Esta solicitud de préstamo ha sido cancelada.', 0),
('14', '风险审核中', 'Under risk review', '風險審核中', 'Dalam semakan risiko', 'En revisión de riesgos',
 '您的账户正在进行风险审核，请联系客服。',
 'Your account is under risk review. Please contact customer service.',
 '您的帳戶正在進行風險審核，請聯繫客服。',
 'Akaun anda sedang dalam semakan risiko. Sila hubungi khidmat pelanggan.',
 'Su cuenta está en revisión de riesgos. Póngase en contacto con atención al cliente.', 0)
ON DUPLICATE KEY UPDATE TIPS_ID = TIPS_ID;

-- Day-loan fee bands (inclusive principal ranges; the fee added for 7 and for 14 days). Seeded only
-- into an empty table: bands are keyed by a generated ID, and bands the back office has changed or
-- removed must not come back on the next start.
INSERT INTO CONFIG_DAY_LOAN (MIN_AMOUNT, MAX_AMOUNT, FEE_7DAY, FEE_14DAY)
SELECT b.MIN_AMOUNT, b.MAX_AMOUNT, b.FEE_7DAY, b.FEE_14DAY FROM (
  SELECT 500.00 AS MIN_AMOUNT, 999.99 AS MAX_AMOUNT, 30.00 AS FEE_7DAY, 55.00 AS FEE_14DAY
  UNION ALL SELECT 1000.00, 2999.99, 50.00, 90.00
  UNION ALL SELECT 3000.00, 4999.99, 120.00, 220.00
  UNION ALL SELECT 5000.00, 10000.00, 200.00, 380.00
) b
WHERE NOT EXISTS (SELECT 1 FROM CONFIG_DAY_LOAN);
